// idmap-bind FIRST SOURCE TARGET
//
// Binds the directory SOURCE at TARGET with its owners shifted: host user
// and group IDs 0..65535 are shown, and written, as FIRST+N. The tests'
// guest images take the machine's own /usr as the lower layer of an
// overlay; through such a bind their files belong to the guest's range of
// IDs as those of an image that korvane-image shifted, without a copy of
// the machine's /usr. For tests only: it is never installed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void
write_map(pid_t pid, const char *which, unsigned first)
{
	char path[64], map[64];
	snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, which);
	int n = snprintf(map, sizeof map, "0 %u 65536\n", first);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, map, (size_t)n) != n)
		err(1, "cannot write %s", path);
	close(fd);
}

// A user namespace whose map is the shift, held by a child that waits for
// the end of its pipe.
static int
shift_namespace(unsigned first, pid_t *holder)
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0)
		err(1, "pipe");
	*holder = fork();
	if (*holder < 0)
		err(1, "fork");
	if (*holder == 0) {
		close(ready[0]);
		if (unshare(CLONE_NEWUSER) != 0)
			_exit(1);
		if (write(ready[1], "u", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char byte;
	if (read(ready[0], &byte, 1) != 1)
		errx(1, "cannot make a user namespace for the shift");
	close(ready[0]);
	write_map(*holder, "uid_map", first);
	write_map(*holder, "gid_map", first);
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/ns/user", (int)*holder);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		err(1, "cannot open %s", path);
	return fd;
}

int
main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: idmap-bind FIRST SOURCE TARGET\n");
		return 2;
	}
	char *end;
	unsigned long first = strtoul(argv[1], &end, 0);
	if (*end != 0 || first == 0 || first > 0xffff0000UL)
		errx(2, "%s: not a first ID", argv[1]);
	pid_t holder;
	int ns = shift_namespace((unsigned)first, &holder);
	int tree =
	    (int)syscall(SYS_open_tree, AT_FDCWD, argv[2], OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	if (tree < 0)
		err(1, "cannot take %s", argv[2]);
	struct mount_attr attr = {};
	attr.attr_set = MOUNT_ATTR_IDMAP;
	attr.userns_fd = (unsigned)ns;
	if (syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
		err(1, "cannot shift the owners of %s", argv[2]);
	if (syscall(SYS_move_mount, tree, "", AT_FDCWD, argv[3], MOVE_MOUNT_F_EMPTY_PATH) != 0)
		err(1, "cannot bind %s at %s", argv[2], argv[3]);
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	return 0;
}
