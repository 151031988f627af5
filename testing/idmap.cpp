// The ID-mapped bind of the tests' guest images (idmap.h).
#include "idmap.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Writes the single line "0 FIRST 65536" to /proc/PID/uid_map or gid_map, so IDs 0..65535 of the
// holder's namespace pair with FIRST..FIRST+65535: with FIRST 100000, ID 0 pairs with 100000 and
// 65535 with 165535. The errno of a failed open or write is kept across close.
static bool
write_map(pid_t pid, const char *which, unsigned first)
{
	char path[64], map[64];
	snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, which);
	int n = snprintf(map, sizeof map, "0 %u 65536\n", first);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	// A short write counts as a failure.
	bool written = fd >= 0 && write(fd, map, (size_t)n) == n;
	int saved = errno;
	if (fd >= 0)
		close(fd);
	errno = saved;
	return written;
}

// A user namespace whose map is the shift, held by a child until the bind
// is made; -1 with errno set when there is none.
static int
shift_namespace(unsigned first, pid_t holder)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/ns/user", (int)holder);
	if (!write_map(holder, "uid_map", first) || !write_map(holder, "gid_map", first))
		return -1;
	// The descriptor holds the namespace itself, so it can still be used after bind_shifted kills
	// the holder.
	return open(path, O_RDONLY | O_CLOEXEC);
}

static bool
bind_with(int ns, const char *source, const char *target)
{
	// OPEN_TREE_CLONE gives a detached copy of the source's mount, which takes the ID-mapped
	// attribute before move_mount attaches it at target.
	int tree =
	    (int)syscall(SYS_open_tree, AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	if (tree < 0)
		return false;
	struct mount_attr attr = {};
	attr.attr_set = MOUNT_ATTR_IDMAP;
	attr.userns_fd = (unsigned)ns;
	bool bound =
	    syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0 &&
	    syscall(SYS_move_mount, tree, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) == 0;
	int saved = errno;
	close(tree);
	errno = saved;
	return bound;
}

bool
bind_shifted(unsigned first, const char *source, const char *target)
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0)
		return false;
	pid_t holder = fork();
	if (holder < 0)
		return false;
	// The child enters a new user namespace and then reports through the pipe; the parent may
	// write its maps only after that unshare, and the child sleeps until it is killed.
	if (holder == 0) {
		close(ready[0]);
		if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], "u", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char byte;
	bool made = read(ready[0], &byte, 1) == 1;
	close(ready[0]);
	int ns = made ? shift_namespace(first, holder) : -1;
	bool bound = ns >= 0 && bind_with(ns, source, target);
	// A child that never reported gives EPERM.
	int saved = made ? errno : EPERM;
	if (ns >= 0)
		close(ns);
	// The holder is killed and reaped on every path, whether or not the bind was made.
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	errno = saved;
	return bound;
}
