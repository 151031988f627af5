/*
 * Lays out the mounts of a guest's root with the new mount API: each tree is cloned or made
 * detached, then attached by move_mount onto an O_PATH descriptor, so no step resolves a path
 * inside the guest's tree. lay_dev and bind_sys_read_only fill a root that pivot_into then enters.
 * Any failure ends the program with EXIT_CANNOT_RUN.
 */
#include "guest_root.h"

#include "die.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int
clone_tree(int dfd, const char *path)
{
	// AT_RECURSIVE takes the submounts along; AT_SYMLINK_NOFOLLOW keeps a final link from being
	// followed.
	return open_tree(dfd, path,
	                 OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
}

void
attach_tree(const char *who, int tree, int target, const char *what)
{
	// A failed clone or mount point arrives as a negative descriptor and ends the program with the
	// same message as a failed move.
	if (tree < 0 || target < 0 ||
	    move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
	        0)
		err(EXIT_CANNOT_RUN, "%s: cannot bind %s into the guest's root", who, what);
	close(tree);
}

int
make_mount_point(int dir_fd, const char *name, bool directory)
{
	if (directory) {
		// An existing entry passes here; the O_DIRECTORY | O_NOFOLLOW open below fails for a link
		// or anything not a directory.
		if (mkdirat(dir_fd, name, 0755) != 0 && errno != EEXIST)
			return -1;
		return openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	}
	// O_EXCL makes an empty file; an existing entry is kept and checked below.
	int fd = openat(dir_fd, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0 && errno != EEXIST)
		return -1;
	if (fd >= 0)
		close(fd);
	fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	struct stat st;
	// With O_PATH | O_NOFOLLOW a link is opened as itself, so fstat sees it; a link or directory
	// in the name's place is reported as EEXIST.
	if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
		close(fd);
		errno = EEXIST;
		return -1;
	}
	return fd;
}

int
new_mount(const char *type, const char *const *opts, unsigned attrs)
{
	int fs = fsopen(type, FSOPEN_CLOEXEC);
	if (fs < 0)
		return -1;
	bool ok = true;
	// Each option splits at its first '=': "mode=0755" sets the string "mode" to "0755", while
	// "newinstance" sets a flag. A key is cut to 63 characters.
	for (const char *const *o = opts; ok && o != nullptr && *o != nullptr; o++) {
		char key[64];
		snprintf(key, sizeof key, "%s", *o);
		char *eq = strchr(key, '=');
		if (eq == nullptr) {
			ok = fsconfig(fs, FSCONFIG_SET_FLAG, key, nullptr, 0) == 0;
		} else {
			*eq = 0;
			ok = fsconfig(fs, FSCONFIG_SET_STRING, key, *o + (eq - key) + 1, 0) == 0;
		}
	}
	int mnt = ok && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0
	              ? fsmount(fs, FSMOUNT_CLOEXEC, attrs)
	              : -1;
	// close may change errno, and the caller reports the failure's own.
	int saved = errno;
	close(fs);
	errno = saved;
	return mnt;
}

int
mount_fresh_at(const char *who, int dir_fd, const char *name, const char *type,
               const char *const *opts, unsigned attrs)
{
	int at = make_mount_point(dir_fd, name, true);
	if (at < 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make /%s in the guest's root", who, name);
	int mnt = new_mount(type, opts, attrs);
	if (mnt < 0 ||
	    move_mount(mnt, "", at, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot mount %s on /%s in the guest's root", who, type,
		    name);
	close(at);
	// The descriptor of a detached mount names the attached one now.
	return mnt;
}

void
bind_sys_read_only(const char *who, int new_fd)
{
	int sys = clone_tree(AT_FDCWD, "/sys");
	if (sys < 0) {
		if (errno != ENOENT)
			err(EXIT_CANNOT_RUN, "%s: cannot bind /sys into the guest's root", who);
		return;
	}
	struct mount_attr ro = {};
	ro.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
	// Set on the detached copy and recursively, before it is attached, so no submount of /sys is
	// writable in the guest at any moment.
	if (mount_setattr(sys, "", AT_EMPTY_PATH | AT_RECURSIVE, &ro, sizeof ro) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make a read-only /sys for the guest", who);
	int at = make_mount_point(new_fd, "sys", true);
	if (at < 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make /sys in the guest's root", who);
	attach_tree(who, sys, at, "/sys");
	close(at);
}

void
lay_dev(const char *who, int new_fd)
{
	static const char *const devices[] = {"null", "zero", "full", "random", "urandom", "tty"};
	static const char *const dev_opts[] = {"mode=0755", nullptr};
	int dev_fd = mount_fresh_at(who, new_fd, "dev", "tmpfs", dev_opts,
	                            MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
	for (const char *name : devices) {
		char host[32];
		snprintf(host, sizeof host, "/dev/%s", name);
		// Each device is bound onto an empty file of the new tmpfs; a mount point that could not
		// be made skips open_tree and fails in attach_tree.
		int at = make_mount_point(dev_fd, name, false);
		attach_tree(who,
		            at < 0 ? -1
		                   : open_tree(AT_FDCWD, host, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC),
		            at, host);
		close(at);
	}
	static const char *const pts_opts[] = {"newinstance", "ptmxmode=0666", "mode=0620",
	                                       nullptr};
	close(mount_fresh_at(who, dev_fd, "pts", "devpts", pts_opts,
	                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC));
	static const char *const shm_opts[] = {"mode=1777", nullptr};
	close(mount_fresh_at(who, dev_fd, "shm", "tmpfs", shm_opts,
	                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
	// ptmx leads to the private devpts instance's own, which ptmxmode=0666 opens to any user.
	static const char *const links[][2] = {{"pts/ptmx", "ptmx"},
	                                       {"/proc/self/fd", "fd"},
	                                       {"/proc/self/fd/0", "stdin"},
	                                       {"/proc/self/fd/1", "stdout"},
	                                       {"/proc/self/fd/2", "stderr"}};
	for (const auto &l : links)
		if (symlinkat(l[0], dev_fd, l[1]) != 0)
			err(EXIT_CANNOT_RUN, "%s: cannot link /dev/%s for the guest", who, l[1]);
	close(dev_fd);
}

void
pivot_into(const char *who, int new_fd)
{
	// pivot_root(".", ".") stacks the old root over the new one; detaching "." then removes the
	// old root, and chdir("/") lands on the new one.
	if (fchdir(new_fd) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
	    umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot enter the guest's root", who);
}
