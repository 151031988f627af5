/*
 * Builds sandbox roots for the translator tests and runs guest programs in them.
 * make_translator_root lays out the wrapper, an empty binfmt_misc, the image (an overlay over the
 * foreign guest when asked), a shared /run and the image's ID range, then shifts owners.
 * give_image_range walks the image with nftw, passing the image's device to shift_owner through
 * the file-level image_dev. translate shifts again before every run, then runs the wrapper with
 * pivot_root.
 */
#include "foreign_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

std::string
foreign_guest_dir()
{
	const char *dir = getenv("KORVANE_FOREIGN_GUEST");
	struct stat st;
	// Only a directory holding the .korvane-foreign-guest marker counts; an unset variable or a
	// missing marker gives "", on which REQUIRE_FOREIGN_GUEST fails or skips.
	if (dir == nullptr || *dir == 0 ||
	    stat((std::string(dir) + "/.korvane-foreign-guest").c_str(), &st) != 0)
		return "";
	return dir;
}

static void
mount_or_fail(const std::string &src, const std::string &dst, const char *type, unsigned long flags,
              const std::string &data = "")
{
	// A failed mount is recorded as a test failure, but setup carries on.
	if (mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
	    0)
		ADD_FAILURE() << "mount " << src << " on " << dst << ": " << strerror(errno);
}

std::string
make_translator_root(bool foreign)
{
	std::string root = sandbox::make_root();
	sandbox::put_copy(root, wrapper, sandbox::built("qemu-translator"));
	sandbox::mount_tmpfs(root, "/proc/sys/fs/binfmt_misc");
	std::string guest = sandbox::host_path(root, image);
	sandbox::make_dirs(root, image);
	if (foreign) {
		std::string layers = root + ".guest";
		for (const std::string &d : {layers, layers + "/upper", layers + "/work"})
			mkdir(d.c_str(), 0755);
		// The upper and work layers sit in root + ".guest", so the guest's writes land there and
		// the lower directory stays unchanged.
		mount_or_fail("overlay", guest, "overlay", 0,
		              "lowerdir=" + foreign_guest_dir() + ",upperdir=" + layers +
		                  "/upper,workdir=" + layers + "/work,metacopy=on");
	}
	// The guest's user namespaces are kept below /run: shared, so that a
	// call's pin reaches the calls after it, each in a namespace of its own.
	sandbox::mount_tmpfs(root, "/run");
	mount_or_fail("none", sandbox::host_path(root, "/run"), nullptr, MS_SHARED);
	sandbox::make_dirs(root, image + "/.korvane");
	sandbox::put_file(root, image + "/.korvane/id-range",
	                  std::to_string(guest_first) + " " + std::to_string(ID_RANGE_SIZE) + "\n");
	give_image_range(root);
	return root;
}

// Set by give_image_range before each walk; shift_owner skips anything on another device.
static dev_t image_dev;

static int
shift_owner(const char *path, const struct stat *st, int, struct FTW *ftw)
{
	// The image's root and its integration folder are the host's.
	if (st->st_dev != image_dev ||
	    (ftw->level == 1 && strncmp(path + ftw->base, ".korvane", 8) == 0))
		return S_ISDIR(st->st_mode) ? FTW_SKIP_SUBTREE : FTW_CONTINUE;
	if (ftw->level == 0)
		return FTW_CONTINUE;
	// Guest ID 100 becomes guest_first + 100; IDs already at or above ID_RANGE_SIZE are left
	// alone, so a second walk shifts nothing twice.
	if ((st->st_uid < ID_RANGE_SIZE || st->st_gid < ID_RANGE_SIZE) &&
	    lchown(path, st->st_uid < ID_RANGE_SIZE ? st->st_uid + guest_first : st->st_uid,
	           st->st_gid < ID_RANGE_SIZE ? st->st_gid + guest_first : st->st_gid) != 0)
		ADD_FAILURE() << sandbox::errtext(std::string("lchown ") + path);
	else if (!S_ISLNK(st->st_mode) && (st->st_mode & 07000) != 0)
		// chown clears the set-ID bits.
		chmod(path, st->st_mode & 07777);
	return FTW_CONTINUE;
}

void
give_image_range(const std::string &root)
{
	std::string guest = sandbox::host_path(root, image);
	struct stat st;
	if (stat(guest.c_str(), &st) != 0) {
		ADD_FAILURE() << sandbox::errtext("stat " + guest);
		return;
	}
	image_dev = st.st_dev;
	// FTW_ACTIONRETVAL lets shift_owner skip subtrees; FTW_PHYS leaves symlinks unfollowed.
	nftw(guest.c_str(), shift_owner, 64, FTW_PHYS | FTW_MOUNT | FTW_ACTIONRETVAL);
}

sandbox::Result
translate(const std::string &root, const std::string &path, const std::vector<std::string> &argv,
          sandbox::Options opts)
{
	give_image_range(root);
	std::vector<std::string> args = {wrapper, image + path};
	args.insert(args.end(), argv.begin(), argv.end());
	opts.pivot_root = true;
	return sandbox::run(root, args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}, opts);
}
