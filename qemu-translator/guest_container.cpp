// The guest's root is not the host's. A guest program that root starts
// runs as root of a user namespace that maps the guest's IDs 0 to 65535
// onto the image's own range of host IDs: over the host's processes and
// files it has the rights of an unknown user, and the capabilities it holds
// count only in that namespace. Its mount namespace is the call's own but
// belongs to the host's user namespace, so the guest can neither unmount
// nor remount what is laid out for it: the image as the root (pivot_root,
// the host's tree detached), a /proc of its own that shows no host process,
// /sys read-only and a /dev of the harmless devices.
//
// The user namespace is the image's, one for every call: kept as a bind
// mount of its nsfs file at GUEST_USERNS_DIR NAME. An init script's stop
// call must see (through /proc) and signal the daemon that its start call
// left behind, after the daemon changed to a user of its own: in a
// namespace of each call's own, it could do neither.
//
// There is no PID namespace: the host's service manager reads the PID
// files that the guest's daemons write, and those hold host PIDs.
#include "guest_container.h"
#include "port_binder.h"

#include "die.h"
#include "guest_root.h"
#include "id_range.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *program;

#define CHROOT_HINT                                                                                \
	"cannot enter the guest's user namespace (the kernel gives none to a process in a "        \
	"chroot; run it from the host's root)"

// --- passing a descriptor from a child ----------------------------------

static void
send_byte(int sock, char byte, int fd)
{
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	if (fd >= 0) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &fd, sizeof fd);
	}
	while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR)
		;
}

// The next byte from the child, 0 at its end; *fd the descriptor it came
// with, or -1.
static char
receive_byte(int sock, int *fd)
{
	char byte = 0;
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n;
	while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR)
		;
	if (fd != nullptr)
		*fd = -1;
	struct cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
	if (c != nullptr && c->cmsg_type == SCM_RIGHTS && fd != nullptr)
		memcpy(fd, CMSG_DATA(c), sizeof *fd);
	return n > 0 ? byte : '\0';
}

static bool
reap(pid_t child)
{
	int status = 0;
	while (waitpid(child, &status, 0) < 0)
		if (errno != EINTR)
			return false;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- the namespace's own binfmt_misc ------------------------------------

// In a child inside the namespace: a binfmt_misc instance of the
// namespace's own (Linux 6.7 and later give each user namespace one), the
// rule registered in it while the host's interpreter is in view, and the
// instance's mount sent to the parent. The instance and its handlers last
// as long as a mount of it does: the parent keeps one.
[[noreturn]] static void
register_in_child(int sock, const char *rule)
{
	if (unshare(CLONE_NEWNS) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make a mount namespace for a private binfmt_misc",
		    program);
	int mnt = new_mount("binfmt_misc", nullptr,
	                    MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
	if (mnt < 0)
		err(EXIT_CANNOT_RUN,
		    "%s: the host has no binfmt_misc handler with the F flag for this program, "
		    "and this kernel gives the guest's user namespace none of its own (Linux 6.7 "
		    "and later do); the administrator can register the host's (systemctl restart "
		    "systemd-binfmt, with qemu-user-static installed)",
		    program);
	int reg = openat(mnt, "register", O_WRONLY | O_CLOEXEC);
	size_t len = strlen(rule);
	if (reg < 0 || write(reg, rule, len) != (ssize_t)len)
		err(EXIT_CANNOT_RUN, "%s: cannot register the binfmt_misc handler", program);
	send_byte(sock, 'B', mnt);
	_exit(0);
}

// The rule's name: the field between its first two delimiters.
static bool
rule_name(const char *rule, char *name, size_t size)
{
	const char *end = rule[0] != 0 ? strchr(rule + 1, rule[0]) : nullptr;
	if (end == nullptr || end == rule + 1 || (size_t)(end - rule - 1) >= size)
		return false;
	memcpy(name, rule + 1, (size_t)(end - rule - 1));
	name[end - rule - 1] = 0;
	return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// --- making the namespace -----------------------------------------------

static void
write_map(pid_t child, const char *file, const char *map)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", (int)child, file);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	size_t len = strlen(map);
	if (fd < 0 || write(fd, map, len) != (ssize_t)len)
		err(EXIT_CANNOT_RUN, "%s: cannot map the guest's IDs (%s)", program, path);
	close(fd);
}

// A short-lived child with a channel to it: returns its PID, 0 in the
// child; *mine is this side's end of the channel, the other end closed.
static pid_t
fork_with_channel(int *mine)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		err(EXIT_CANNOT_RUN, "%s: socketpair", program);
	pid_t child = fork();
	if (child < 0)
		err(EXIT_CANNOT_RUN, "%s: fork", program);
	*mine = sv[child == 0 ? 1 : 0];
	close(sv[child == 0 ? 0 : 1]);
	return child;
}

// A new user namespace with the map: a short-lived child makes it, and
// the parent, root of the host, writes its maps (setgroups stays allowed,
// as a map written from the parent namespace leaves it). With a rule, the
// child registers it there; *mnt is then the binfmt_misc instance's mount.
static int
create_user_namespace(const char *map, const char *rule, int *mnt)
{
	int channel;
	pid_t child = fork_with_channel(&channel);
	if (child == 0) {
		if (unshare(CLONE_NEWUSER) != 0)
			err(EXIT_CANNOT_RUN, "%s: " CHROOT_HINT, program);
		send_byte(channel, 'R', -1);
		if (receive_byte(channel, nullptr) != 'M')
			_exit(EXIT_CANNOT_RUN);
		if (rule != nullptr)
			register_in_child(channel, rule);
		send_byte(channel, 'D', -1);
		_exit(0);
	}
	int ns = -1;
	if (receive_byte(channel, nullptr) == 'R') {
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/ns/user", (int)child);
		ns = open(path, O_RDONLY | O_CLOEXEC);
		if (ns < 0)
			err(EXIT_CANNOT_RUN, "%s: cannot open %s", program, path);
		write_map(child, "uid_map", map);
		write_map(child, "gid_map", map);
		send_byte(channel, 'M', -1);
	}
	char done = receive_byte(channel, mnt);
	close(channel);
	// The child has told what went wrong.
	if (!reap(child) || ns < 0 || done != (rule != nullptr ? 'B' : 'D'))
		exit(EXIT_CANNOT_RUN);
	return ns;
}

// The rule registered in the existing namespace ns: its binfmt_misc mount.
static int
register_in(int ns, const char *rule)
{
	int channel;
	pid_t child = fork_with_channel(&channel);
	if (child == 0) {
		if (setns(ns, CLONE_NEWUSER) != 0)
			err(EXIT_CANNOT_RUN, "%s: " CHROOT_HINT, program);
		register_in_child(channel, rule);
	}
	int mnt;
	char done = receive_byte(channel, &mnt);
	close(channel);
	if (!reap(child) || done != 'B' || mnt < 0)
		exit(EXIT_CANNOT_RUN);
	return mnt;
}

// --- the pinned namespace -----------------------------------------------

// The map file's text is map ("INSIDE OUTSIDE COUNT" and a line feed)
// once the kernel's padding of its columns is taken away.
static bool
same_map(const char *text, const char *map)
{
	char plain[256];
	size_t len = 0;
	for (const char *p = text; *p != 0 && len < sizeof plain - 1; p++)
		if (*p != ' ' || (len > 0 && plain[len - 1] != ' ' && p[1] != ' '))
			plain[len++] = *p;
	plain[len] = 0;
	return strcmp(plain, map) == 0;
}

// True when the child, joined to ns, reads the map in its own uid_map and
// gid_map. The kernel lets a chrooted process join a user namespace but
// make none: the child tries, and a caller in a chroot is refused here,
// as one is where the namespace is still to be made.
static bool
maps_range(int ns, const char *map)
{
	pid_t child = fork();
	if (child < 0)
		err(EXIT_CANNOT_RUN, "%s: fork", program);
	if (child == 0) {
		if (setns(ns, CLONE_NEWUSER) != 0)
			_exit(1);
		for (const char *file : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
			char text[256];
			int fd = open(file, O_RDONLY | O_CLOEXEC);
			ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
			if (n < 0)
				_exit(1);
			text[n] = 0;
			if (!same_map(text, map))
				_exit(1);
		}
		// A new namespace's owner must be mapped in its parent.
		if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
			_exit(1);
		_exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 2);
	}
	int status = 0;
	while (waitpid(child, &status, 0) < 0)
		if (errno != EINTR)
			err(EXIT_CANNOT_RUN, "%s: waitpid", program);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
		errno = EPERM;
		err(EXIT_CANNOT_RUN, "%s: " CHROOT_HINT, program);
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The namespace pinned at pin when it is a user namespace with the map,
// else -1.
static int
open_pinned(const char *pin, const char *map)
{
	int ns = open(pin, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (ns < 0)
		return -1;
	struct statfs sf;
	if (fstatfs(ns, &sf) == 0 && sf.f_type == NSFS_MAGIC &&
	    ioctl(ns, NS_GET_NSTYPE) == CLONE_NEWUSER && maps_range(ns, map))
		return ns;
	close(ns);
	return -1;
}

static bool
is_binfmt_misc(const char *path)
{
	struct statfs sf;
	return statfs(path, &sf) == 0 && sf.f_type == BINFMTFS_MAGIC;
}

// The rule's handler is registered in the instance mounted at dir.
static bool
has_handler(const char *dir, const char *rule)
{
	char name[256], path[4096];
	if (!rule_name(rule, name, sizeof name))
		errx(EXIT_CANNOT_RUN, "%s: a binfmt.d rule without a name: %s", program, rule);
	snprintf(path, sizeof path, "%s/%s", dir, name);
	struct stat st;
	return is_binfmt_misc(dir) && stat(path, &st) == 0;
}

// The place of the pins, root's alone, and a lock on it; -1 where it
// cannot be had (a read-only /run).
static int
lock_pins()
{
	if (mkdir("/run/korvane", 0755) != 0 && errno != EEXIST)
		return -1;
	if (mkdir(GUEST_USERNS_DIR, 0700) != 0 && errno != EEXIST)
		return -1;
	struct stat st;
	if (lstat(GUEST_USERNS_DIR, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
	    (st.st_mode & 077) != 0)
		errx(EXIT_CANNOT_RUN, "%s: %s is not root's alone", program, GUEST_USERNS_DIR);
	int lock = open(GUEST_USERNS_DIR ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (lock < 0)
		return -1;
	while (flock(lock, LOCK_EX) != 0)
		if (errno != EINTR)
			err(EXIT_CANNOT_RUN, "%s: cannot lock %s.lock", program, GUEST_USERNS_DIR);
	return lock;
}

// Pins ns at pin, in place of whatever was there. False when it cannot.
static bool
pin_namespace(int ns, const char *pin, const char *binfmt_dir)
{
	// A namespace of another range, or a file left without one.
	umount2(binfmt_dir, MNT_DETACH);
	umount2(pin, MNT_DETACH | UMOUNT_NOFOLLOW);
	int fd = open(pin, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	close(fd);
	char source[64];
	snprintf(source, sizeof source, "/proc/self/fd/%d", ns);
	return mount(source, pin, nullptr, MS_BIND, nullptr) == 0;
}

// Keeps the binfmt_misc instance mnt mounted at dir, for the life of the
// pin. False when it cannot.
static bool
pin_binfmt(int mnt, const char *dir)
{
	if (mkdir(dir, 0700) != 0 && errno != EEXIST)
		return false;
	return move_mount(mnt, "", AT_FDCWD, dir, MOVE_MOUNT_F_EMPTY_PATH) == 0;
}

// The image's user namespace, with the rule's handler registered when
// there is a rule. *binfmt is -1, or a binfmt_misc mount that the call
// must keep for itself (the namespace could not be pinned).
static int
guest_user_namespace(const char *name, const id_range *r, const char *rule, int *binfmt)
{
	char map[64], pin[4096], binfmt_dir[4096];
	snprintf(map, sizeof map, "0 %u %u\n", r->first, r->count);
	int n = snprintf(pin, sizeof pin, "%s%s", GUEST_USERNS_DIR, name);
	if (n < 0 || (size_t)n + sizeof ".binfmt_misc" > sizeof binfmt_dir)
		errx(EXIT_CANNOT_RUN, "%s: the image's name is too long", program);
	memcpy(binfmt_dir, pin, (size_t)n);
	memcpy(binfmt_dir + n, ".binfmt_misc", sizeof ".binfmt_misc");
	*binfmt = -1;
	int ns = open_pinned(pin, map);
	if (ns >= 0 && (rule == nullptr || has_handler(binfmt_dir, rule)))
		return ns;

	int lock = lock_pins();
	if (ns < 0 && lock >= 0)
		ns = open_pinned(pin, map);
	int mnt = -1;
	bool pinned = false;
	if (ns < 0) {
		ns = create_user_namespace(map, rule, &mnt);
		// Where /run cannot hold a pin (a read-only one, as in a service
		// with ProtectSystem=strict, whose mount namespace is its own in
		// any case), the namespace is this call's alone.
		pinned = lock >= 0 && pin_namespace(ns, pin, binfmt_dir);
	} else {
		pinned = true;
		if (rule != nullptr && !has_handler(binfmt_dir, rule))
			mnt = register_in(ns, rule);
	}
	if (mnt >= 0 && pinned && is_binfmt_misc(binfmt_dir)) {
		// The namespace's instance is mounted there already: the rule
		// was registered in it.
		close(mnt);
		mnt = -1;
	}
	if (mnt >= 0 && pinned && pin_binfmt(mnt, binfmt_dir)) {
		close(mnt);
		mnt = -1;
	}
	*binfmt = mnt;
	if (lock >= 0)
		close(lock);
	return ns;
}

// --- the mounts ---------------------------------------------------------

// A mount namespace of the call's own, in which the image, bound on
// itself, is the root to be. Its descriptor.
static int
enter_mount_namespace(const char *root)
{
	if (unshare(CLONE_NEWNS) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make a mount namespace for the guest", program);
	// The host's later mounts and unmounts still reach the call; nothing
	// of the call's reaches the host.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make the mounts private", program);
	// A descriptor opened before names a mount of the host's namespace.
	int root_fd = open(root, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	int tree =
	    root_fd < 0
	        ? -1
	        : open_tree(root_fd, "",
	                    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH);
	if (tree < 0 || move_mount(tree, "", root_fd, "",
	                           MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot bind %s on itself", program, root);
	close(root_fd);
	return tree;
}

// A /proc of the guest's own. With hidepid=invisible it lists only the
// processes that the reader may trace: the guest's, not the host's. A
// binfmt_misc instance that the call keeps for itself is mounted where
// the guest expects one.
static void
lay_proc(int new_fd, int binfmt)
{
	static const char *const opts[] = {"hidepid=invisible", nullptr};
	int proc = mount_fresh_at(program, new_fd, "proc", "proc", opts,
	                          MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
	if (binfmt >= 0) {
		int at = openat(proc, "sys/fs/binfmt_misc", O_PATH | O_DIRECTORY | O_CLOEXEC);
		attach_tree(program, binfmt, at, "binfmt_misc");
		close(at);
	}
	close(proc);
}

// The folders that the guest's file systems are mounted on, made where
// the image lacks them as the guest's root's, as its other files are.
static void
make_mount_points(int root_fd, const id_range *r)
{
	static const char *const points[] = {"proc", "sys", "dev"};
	for (const char *name : points)
		if (mkdirat(root_fd, name, 0755) == 0 &&
		    fchownat(root_fd, name, r->first, r->first, AT_SYMLINK_NOFOLLOW) != 0)
			err(EXIT_CANNOT_RUN, "%s: cannot give /%s the guest's IDs", program, name);
}

// Into the user namespace, as the guest's root.
static void
become_guest_root(int ns)
{
	if (setns(ns, CLONE_NEWUSER) != 0)
		err(EXIT_CANNOT_RUN, "%s: " CHROOT_HINT, program);
	close(ns);
	if (setresgid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresuid(0, 0, 0) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot become the guest's root", program);
}

void
enter_guest_container(const char *host_path, const char *root, int root_fd, const char *name,
                      const char *rule)
{
	program = host_path;
	id_range range;
	const char *why;
	if (!read_id_range(root_fd, &range, &why))
		errx(EXIT_CANNOT_RUN,
		     "%s: the image %s has no range of host IDs for its guest (%s " ID_RANGE_FILE
		     "); korvane-image install %s gives it one",
		     host_path, root, why, name);
	// The short-lived children are waited for: a caller's ignored
	// SIGCHLD, which the guest program inherits, would reap them unseen.
	struct sigaction dfl = {}, caller;
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGCHLD, &dfl, &caller);
	// The binder of privileged ports starts as the host's root, before
	// the namespaces: it binds them for the guest's root, who cannot.
	int binder = start_port_binder();
	int binfmt;
	int ns = guest_user_namespace(name, &range, rule, &binfmt);
	sigaction(SIGCHLD, &caller, nullptr);
	make_mount_points(root_fd, &range);
	int new_fd = enter_mount_namespace(root);
	lay_proc(new_fd, binfmt);
	bind_sys_read_only(program, new_fd);
	lay_dev(program, new_fd);
	pivot_into(program, new_fd);
	close(new_fd);
	become_guest_root(ns);
	if (binder >= 0)
		hand_over_port_binding(binder);
}
