// The trust rule on a file's status, without a file system: what may have
// been put there or changed by someone other than root.
#include "trusted_path.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(Distrust, OnlyRootsAloneOfTheType)
{
	struct Case {
		mode_t mode;
		uid_t uid;
		gid_t gid;
		mode_t type;
		const char *why; // null: trusted
	} cases[] = {
	    {S_IFDIR | 0755, 0, 0, S_IFDIR, nullptr},
	    {S_IFREG | 0755, 0, 0, S_IFREG, nullptr},
	    {S_IFREG | 04755, 0, 0, S_IFREG, nullptr},
	    // Another group is harmless while it cannot write.
	    {S_IFDIR | 0750, 0, 100, S_IFDIR, nullptr},
	    {S_IFREG | 0755, 0, 0, S_IFDIR, "is not a directory"},
	    {S_IFLNK | 0777, 0, 0, S_IFDIR, "is not a directory"},
	    {S_IFDIR | 0755, 0, 0, S_IFREG, "is not a regular file"},
	    {S_IFLNK | 0777, 0, 0, S_IFREG, "is not a regular file"},
	    {S_IFIFO | 0600, 0, 0, S_IFREG, "is not a regular file"},
	    {S_IFDIR | 0755, 1000, 0, S_IFDIR, "is not owned by root"},
	    {S_IFREG | 0555, 65534, 0, S_IFREG, "is not owned by root"},
	    {S_IFDIR | 0757, 0, 0, S_IFDIR, "is writable by others"},
	    // Sticky: anyone may still add a name.
	    {S_IFDIR | 01777, 0, 0, S_IFDIR, "is writable by others"},
	    {S_IFDIR | 0775, 0, 0, S_IFDIR, "is writable by its group"},
	    {S_IFREG | 0775, 0, 0, S_IFREG, "is writable by its group"},
	    // The type is told first, then the owner, then the write bits.
	    {S_IFREG | 0777, 1000, 0, S_IFDIR, "is not a directory"},
	    {S_IFDIR | 0777, 1000, 0, S_IFDIR, "is not owned by root"},
	    {S_IFDIR | 0777, 0, 0, S_IFDIR, "is writable by others"},
	};
	for (const Case &c : cases) {
		struct stat st = {};
		st.st_mode = c.mode;
		st.st_uid = c.uid;
		st.st_gid = c.gid;
		const char *why = distrust(&st, c.type);
		std::string what =
		    "mode " + std::to_string(c.mode) + " uid " + std::to_string(c.uid);
		if (c.why == nullptr)
			EXPECT_EQ(why, nullptr) << what << ": " << why;
		else
			EXPECT_STREQ(why, c.why) << what;
	}
}

// An image's root folder, where the guest's root group may write: exactly
// root's, sticky, of the range's first ID and closed to others.
TEST(Distrust, ImageRootOnlyAsTheGuestRootsStickyFolder)
{
	const unsigned first = 0x70010000u;
	struct Case {
		mode_t mode;
		uid_t uid;
		gid_t gid;
		const char *why; // null: trusted
	} cases[] = {
	    {S_IFDIR | 01775, 0, first, nullptr},
	    {S_IFDIR | 03775, 0, first, nullptr},
	    // Root's alone passes as any directory does.
	    {S_IFDIR | 0755, 0, 0, nullptr},
	    {S_IFDIR | 01755, 0, first + 1, nullptr},
	    {S_IFDIR | 0775, 0, first, "is writable by its group and not sticky"},
	    {S_IFDIR | 01775, 0, first + 1,
	     "is writable by a group that is not the image's guest root's"},
	    {S_IFDIR | 01775, 0, 0, "is writable by a group that is not the image's guest root's"},
	    {S_IFDIR | 01775, 0, first - 65536,
	     "is writable by a group that is not the image's guest root's"},
	    {S_IFDIR | 01777, 0, first, "is writable by others"},
	    {S_IFDIR | 01757, 0, first, "is writable by others"},
	    {S_IFDIR | 01775, first, first, "is not owned by root"},
	    {S_IFDIR | 01775, 1000, first, "is not owned by root"},
	    {S_IFREG | 01775, 0, first, "is not a directory"},
	    {S_IFLNK | 0777, 0, first, "is not a directory"},
	};
	for (const Case &c : cases) {
		struct stat st = {};
		st.st_mode = c.mode;
		st.st_uid = c.uid;
		st.st_gid = c.gid;
		const char *why = distrust_image_root(&st, first);
		std::string what = "mode " + std::to_string(c.mode) + " uid " +
		                   std::to_string(c.uid) + " gid " + std::to_string(c.gid);
		if (c.why == nullptr)
			EXPECT_EQ(why, nullptr) << what << ": " << why;
		else
			EXPECT_STREQ(why, c.why) << what;
	}
}

} // namespace
