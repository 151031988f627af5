// The trust walk, run from "/" of a sandbox root that each case shapes:
// what it accepts, and for what it refuses, the part it names and why.
#include "sandbox.h"
#include "trusted_path.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Walk {
	bool opened;
	std::string where, why;
	int error;
};

// Walks path as a child that changed its root to root; the answer comes
// back through a pipe.
Walk
walk_in(const std::string &root, const std::string &path, mode_t type)
{
	int p[2];
	if (pipe(p) != 0)
		ADD_FAILURE() << sandbox::errtext("pipe");
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		if (chroot(root.c_str()) != 0 || chdir("/") != 0)
			_exit(125);
		char where[4096];
		const char *why;
		int fd = open_trusted_path(path.c_str(), type, where, sizeof where, &why);
		std::string answer = fd != -1 ? "ok"
		                              : std::string(where) + "\n" + (why ? why : "") +
		                                    "\n" + std::to_string(errno);
		if (write(p[1], answer.data(), answer.size()) != (ssize_t)answer.size())
			_exit(124);
		_exit(0);
	}
	close(p[1]);
	std::string answer;
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0)
		answer.append(buf, (size_t)n);
	close(p[0]);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "walker status " << status;
	if (answer == "ok")
		return {true, "", "", 0};
	size_t a = answer.find('\n'), b = answer.find('\n', a + 1);
	return {false, answer.substr(0, a), answer.substr(a + 1, b - a - 1),
	        std::stoi(answer.substr(b + 1))};
}

TEST(TrustedPath, AcceptsOnlyPathsThatAreRootsAlone)
{
	REQUIRE_SANDBOX();
	std::string root = sandbox::make_root();
	sandbox::make_dirs(root, "/srv/good/inner");
	sandbox::put_file(root, "/srv/good/inner/prog", "", 0755);
	sandbox::make_dirs(root, "/srv/group");
	chmod(sandbox::host_path(root, "/srv/group").c_str(), 0775);
	sandbox::make_dirs(root, "/srv/sticky");
	chmod(sandbox::host_path(root, "/srv/sticky").c_str(), 01777);
	sandbox::make_dirs(root, "/srv/users/inner");
	if (chown(sandbox::host_path(root, "/srv/users").c_str(), 1000, 1000) != 0)
		ADD_FAILURE() << sandbox::errtext("chown");
	sandbox::put_link(root, "/srv/link", "/srv/good");
	sandbox::put_file(root, "/srv/good/inner/wide", "", 0777);

	struct Case {
		std::string path;
		mode_t type;
		std::string where, why; // where empty: accepted
		int error;
	} cases[] = {
	    {"/", S_IFDIR, "", "", 0},
	    {"/srv/good/inner/", S_IFDIR, "", "", 0},
	    {"/srv/good/inner", S_IFDIR, "", "", 0},
	    {"/srv/good/inner/prog", S_IFREG, "", "", 0},
	    {"/srv/good/inner/prog", S_IFDIR, "/srv/good/inner/prog", "is not a directory", 0},
	    {"/srv/good/inner", S_IFREG, "/srv/good/inner", "is not a regular file", 0},
	    {"/srv/good/inner/wide", S_IFREG, "/srv/good/inner/wide", "is writable by others", 0},
	    {"/srv/group/x", S_IFREG, "/srv/group", "is writable by its group", 0},
	    {"/srv/sticky/", S_IFDIR, "/srv/sticky", "is writable by others", 0},
	    {"/srv/users/inner/", S_IFDIR, "/srv/users", "is not owned by root", 0},
	    // A link is never followed, even to a directory that would pass.
	    {"/srv/link/inner/", S_IFDIR, "/srv/link", "is not a directory", 0},
	    // Nor as the last part, the one that is opened.
	    {"/srv/link", S_IFDIR, "/srv/link", "is not a directory", 0},
	    {"/srv/missing/prog", S_IFREG, "/srv/missing", "", ENOENT},
	};
	for (const Case &c : cases) {
		Walk w = walk_in(root, c.path, c.type);
		EXPECT_EQ(w.opened, c.where.empty()) << c.path;
		EXPECT_EQ(w.where, c.where) << c.path;
		EXPECT_EQ(w.why, c.why) << c.path;
		if (!c.where.empty() && c.why.empty()) {
			EXPECT_EQ(w.error, c.error) << c.path;
		}
	}
}

// The walk starts at "/" and trusts it no more than any other part: a
// root directory that someone other than root could change (a container's
// or a chroot's, made by a user) lets that user put anything below it.
TEST(TrustedPath, RefusesARootDirectoryThatIsNotRootsAlone)
{
	REQUIRE_SANDBOX();
	struct Case {
		const char *what;
		uid_t owner;
		mode_t mode;
		std::string why; // empty: accepted
	} cases[] = {
	    {"root's, 0755", 0, 0755, ""},
	    {"a user's", 1000, 0755, "is not owned by root"},
	    {"writable by its group", 0, 0775, "is writable by its group"},
	    {"writable by all, sticky", 0, 01777, "is writable by others"},
	};
	for (const Case &c : cases) {
		std::string root = sandbox::make_root();
		sandbox::make_dirs(root, "/srv/inner");
		if (chown(root.c_str(), c.owner, 0) != 0 || chmod(root.c_str(), c.mode) != 0)
			ADD_FAILURE() << sandbox::errtext("chown or chmod of " + root);
		for (const char *path : {"/", "/srv/inner/"}) {
			Walk w = walk_in(root, path, S_IFDIR);
			EXPECT_EQ(w.opened, c.why.empty()) << c.what << ": " << path;
			EXPECT_EQ(w.where, c.why.empty() ? "" : "/") << c.what << ": " << path;
			EXPECT_EQ(w.why, c.why) << c.what << ": " << path;
		}
	}
}

// An image's root folder that its guest's root group may write is trusted
// on the way to its integration directory, by the range kept there, and
// nowhere else.
TEST(TrustedPath, ImageRootOfTheGuestRootGroup)
{
	REQUIRE_SANDBOX();
	const std::string no_range =
	    "is writable by its group, and no range of IDs of root's alone is in its .korvane";
	const unsigned first = 0x70010000u;
	struct Case {
		const char *what;
		mode_t mode;
		gid_t group;
		std::string range;   // the text of .korvane/id-range; empty: none
		mode_t korvane_mode; // of .korvane
		uid_t korvane_owner;
		const char *path; // below the image root
		std::string why;  // empty: accepted
	} cases[] = {
	    {"sticky, the range's group", 01775, first, "1879113728 65536\n", 0755, 0,
	     "/.korvane/inner/", ""},
	    {"to the integration directory itself", 01775, first, "1879113728 65536\n", 0755, 0,
	     "/.korvane", ""},
	    {"another image's range", 01775, first + 65536, "1879113728 65536\n", 0755, 0,
	     "/.korvane/inner/", "is writable by a group that is not the image's guest root's"},
	    {"not sticky", 0775, first, "1879113728 65536\n", 0755, 0, "/.korvane/inner/",
	     "is writable by its group and not sticky"},
	    {"writable by others", 01777, first, "1879113728 65536\n", 0755, 0, "/.korvane/inner/",
	     "is writable by others"},
	    {"no range", 01775, first, "", 0755, 0, "/.korvane/inner/", no_range},
	    {"a range the guest could have written", 01775, first, "1879113728 65536\n", 0755,
	     first, "/.korvane/inner/", no_range},
	    {"a range in an integration directory the group writes", 01775, first,
	     "1879113728 65536\n", 0775, 0, "/.korvane/inner/", no_range},
	    // Not shaped as a root folder: the plain rule's reason.
	    {"no range, not sticky", 0775, first, "", 0755, 0, "/.korvane/inner/",
	     "is writable by its group"},
	    // Only on the way to the integration directory.
	    {"to another folder", 01775, first, "1879113728 65536\n", 0755, 0, "/srv/",
	     "is writable by its group"},
	    {"as the last part", 01775, first, "1879113728 65536\n", 0755, 0, "",
	     "is writable by its group"},
	};
	for (const Case &c : cases) {
		std::string root = sandbox::make_root();
		const std::string image = "/opt/korvane/images/debian-8";
		sandbox::make_dirs(root, image + "/.korvane/inner");
		sandbox::make_dirs(root, image + "/srv");
		if (!c.range.empty())
			sandbox::put_file(root, image + "/.korvane/id-range", c.range);
		std::string host = sandbox::host_path(root, image);
		if (chown(host.c_str(), 0, c.group) != 0 || chmod(host.c_str(), c.mode) != 0 ||
		    chown((host + "/.korvane").c_str(), c.korvane_owner, 0) != 0 ||
		    chmod((host + "/.korvane").c_str(), c.korvane_mode) != 0)
			ADD_FAILURE() << sandbox::errtext("chown or chmod in " + host);
		std::string path = image + c.path;
		Walk w = walk_in(root, path, S_IFDIR);
		EXPECT_EQ(w.opened, c.why.empty()) << c.what;
		EXPECT_EQ(w.where, c.why.empty() ? "" : image) << c.what;
		EXPECT_EQ(w.why, c.why) << c.what;
	}
}

} // namespace
