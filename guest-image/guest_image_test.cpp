// The image root found from a program's location, the image's name, and the
// guest's search path, as pure functions.
#include "guest_search_path.h"
#include "own_image_root.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(OwnImageRoot, RootOfAProgramsLocation)
{
	struct Case {
		const char *path, *where, *root; // root nullptr: not in place
	} cases[] = {
	    {"/srv/img/.korvane/upstart-integration/service", ".korvane/upstart-integration/",
	     "/srv/img/"},
	    {"/.korvane/upstart-integration/invoke-rc.d", ".korvane/upstart-integration/", "/"},
	    {"/opt/korvane/images/debian-8/.korvane/guest-exec", ".korvane/",
	     "/opt/korvane/images/debian-8/"},
	    {"/opt/korvane/images/debian-8/.korvane/app-launcher-convert",
	     ".korvane/app-launcher-convert", "/opt/korvane/images/debian-8/"},
	    {"/.korvane/app-launcher-convert", ".korvane/app-launcher-convert", "/"},
	    // Not directly in the directory, or under another name.
	    {"/srv/img/.korvane/upstart-integration/sub/service", ".korvane/upstart-integration/",
	     nullptr},
	    {"/srv/img/.korvane/app-launcher-convert2", ".korvane/app-launcher-convert", nullptr},
	    {"/srv/img/.korvane/old-app-launcher-convert", ".korvane/app-launcher-convert",
	     nullptr},
	    // The directory's name must be whole parts of the path.
	    {"/srv/img/x.korvane/upstart-integration/service", ".korvane/upstart-integration/",
	     nullptr},
	    {"/srv/img/.korvane/guest-upstart-integration/service", ".korvane/upstart-integration/",
	     nullptr},
	    {"/usr/local/bin/service", ".korvane/upstart-integration/", nullptr},
	    {"/upstart-integration/service", ".korvane/upstart-integration/", nullptr},
	    {".korvane/upstart-integration/service", ".korvane/upstart-integration/", nullptr},
	    {"/srv/img/.korvane/upstart-integration/", ".korvane/upstart-integration/", nullptr},
	};
	for (const Case &c : cases) {
		size_t len = image_root_length(c.path, c.where);
		if (c.root == nullptr)
			EXPECT_EQ(len, 0u) << c.path;
		else
			EXPECT_EQ(std::string(c.path, len), c.root) << c.path;
	}
}

TEST(OwnImageRoot, ImageNameIsTheRootsLastPart)
{
	struct Case {
		const char *root, *name;
	} cases[] = {
	    {"/opt/korvane/images/debian-8/", "debian-8"},
	    {"/opt/korvane/images/debian-8", "debian-8"},
	    {"/srv/img//", "img"},
	    {"/", ""},
	    {"", ""},
	};
	for (const Case &c : cases) {
		size_t len;
		const char *name = image_name_of(c.root, strlen(c.root), &len);
		EXPECT_EQ(std::string(name, len), c.name) << c.root;
	}
}

TEST(GuestSearchPath, CandidatesInOrderThenNone)
{
	const char *const dirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
	                            "/usr/bin",        "/sbin",          "/bin"};
	char out[64];
	size_t i = 0;
	for (const char *dir : dirs) {
		std::string want = std::string(dir) + "/cron";
		EXPECT_EQ(guest_search_candidate(i++, "cron", out, sizeof out), want.size());
		EXPECT_EQ(std::string(out), want);
	}
	EXPECT_EQ(guest_search_candidate(i, "cron", out, sizeof out), 0u);
	EXPECT_EQ(guest_search_candidate(100, "cron", out, sizeof out), 0u);
	// A candidate that does not fit says so, as snprintf does.
	char small[8];
	EXPECT_EQ(guest_search_candidate(0, "cron", small, sizeof small), 20u);
	EXPECT_EQ(std::string(small), "/usr/lo");
}
