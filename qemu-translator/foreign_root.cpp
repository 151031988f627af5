#include "foreign_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

std::string
foreign_guest_dir()
{
	const char *dir = getenv("KORVANE_FOREIGN_GUEST");
	struct stat st;
	if (dir == nullptr || *dir == 0 ||
	    stat((std::string(dir) + "/.korvane-foreign-guest").c_str(), &st) != 0)
		return "";
	return dir;
}

static void
mount_or_fail(const std::string &src, const std::string &dst, const char *type, unsigned long flags,
              const std::string &data = "")
{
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
		mount_or_fail("overlay", guest, "overlay", 0,
		              "lowerdir=" + foreign_guest_dir() + ",upperdir=" + layers +
		                  "/upper,workdir=" + layers + "/work");
	}
	sandbox::make_dirs(root, image + "/proc");
	sandbox::make_dirs(root, image + "/dev");
	mount_or_fail("/proc", guest + "/proc", nullptr, MS_BIND | MS_REC);
	mount_or_fail("/dev", guest + "/dev", nullptr, MS_BIND | MS_REC);
	return root;
}

sandbox::Result
translate(const std::string &root, const std::string &path, const std::vector<std::string> &argv,
          sandbox::Options opts)
{
	std::vector<std::string> args = {wrapper, image + path};
	args.insert(args.end(), argv.begin(), argv.end());
	opts.pivot_root = true;
	return sandbox::run(root, args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}, opts);
}
