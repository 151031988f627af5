// The road for a caller who is not root. Such a caller cannot change its
// root, and must not gain anything by running a guest program: it makes a
// user namespace in which its own user and group IDs map to themselves and
// nothing else does, so that it holds no right over anything it could not
// reach before, and a mount namespace whose root is a small tmpfs: the
// image's top-level directories bound into it, with a fresh /tmp and /run,
// the host's /proc, /sys read-only, a /dev of the harmless devices and a
// private devpts, and the caller's session places (home, runtime
// directory, display sockets, session bus) bound at their own paths. The
// image's own files keep their host owners; those of IDs outside the map
// read as the overflow ID and are only as open to the caller as they were.
//
// The program then becomes the guest program in the same process, as on
// the root road: the PID, the environment and the standard streams carry
// over, so the window opens on the caller's display. No new privileges:
// a set-user-ID program of the guest runs as the caller.
#include "user_road.h"
#include "guest_root.h"
#include "session_paths.h"

#include "binfmt_rules.h"
#include "die.h"
#include "open_in_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *program;

// --- the namespaces -----------------------------------------------------

static void
write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	size_t len = strlen(text);
	if (fd < 0 || write(fd, text, len) != (ssize_t)len)
		err(EXIT_CANNOT_RUN, "%s: cannot write %s", program, path);
	close(fd);
}

// Two user namespaces, one inside the other, each of which maps the
// caller's own IDs and nothing else. In the outer one they are its root,
// which owns the new mount namespace: it lays out the guest's root and may
// register a private binfmt_misc handler, whose files belong to that root.
// The inner one gives the caller their own numbers back, to run the guest
// program with; it owns no mount, so the program can change none.
static void
map_caller(const char *inside_uid, const char *inside_gid, unsigned outside_uid,
           unsigned outside_gid)
{
	char map[64];
	write_file("/proc/self/setgroups", "deny");
	snprintf(map, sizeof map, "%s %u 1\n", inside_uid, outside_uid);
	write_file("/proc/self/uid_map", map);
	snprintf(map, sizeof map, "%s %u 1\n", inside_gid, outside_gid);
	write_file("/proc/self/gid_map", map);
}

static void
enter_own_namespaces(unsigned uid, unsigned gid)
{
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		err(EXIT_CANNOT_RUN,
		    "%s: cannot make a user namespace to run the guest program in (this host "
		    "may not give users one: see user.max_user_namespaces, "
		    "kernel.unprivileged_userns_clone or AppArmor's "
		    "kernel.apparmor_restrict_unprivileged_userns; or the caller is in a chroot)",
		    program);
	map_caller("0", "0", uid, gid);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make the mounts private", program);
}

static void
become_caller_again(unsigned uid, unsigned gid)
{
	char own_uid[16], own_gid[16];
	snprintf(own_uid, sizeof own_uid, "%u", uid);
	snprintf(own_gid, sizeof own_gid, "%u", gid);
	if (unshare(CLONE_NEWUSER) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make the guest program's user namespace", program);
	map_caller(own_uid, own_gid, 0, 0);
}

// A foreign program needs a binfmt_misc handler with the F flag. The
// host's serves every user namespace below it; without one, a kernel that
// gives a user namespace a binfmt_misc of its own (Linux 6.7 and later)
// lets the rule of the host's binfmt.d be registered there. Decided before
// the namespaces are made, while the host's instance is the one in view.
static bool
needs_private_handler(const char *root, const char *guest_path, char *rule, size_t size)
{
	int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		err(EXIT_NOT_FOUND, "%s: no image at %s", program, root);
	header_t h;
	bool foreign = program_header(root_fd, guest_path, &h) && is_elf(&h) &&
	               elf_machine(&h) != HOST_MACHINE;
	close(root_fd);
	if (!foreign || registered_handler_serves(&h))
		return false;
	char name[32];
	const char *arch = machine_name(elf_machine(&h), name, sizeof name);
	if (!find_binfmt_d_rule(&h, rule, size))
		errx(EXIT_CANNOT_RUN,
		     "%s: cannot run %s programs: no binfmt_misc handler for them, neither "
		     "registered with the F flag nor in /etc/binfmt.d or /usr/lib/binfmt.d "
		     "(qemu-user-static provides them)",
		     program, arch);
	return true;
}

static void
register_private_handler(const char *rule)
{
	if (mount("binfmt_misc", BINFMT_DIR, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
	          nullptr) != 0)
		err(EXIT_CANNOT_RUN,
		    "%s: the host has no binfmt_misc handler with the F flag for this program, "
		    "and this kernel gives a user none of its own (Linux 6.7 and later do); "
		    "the administrator can register the host's (systemctl restart "
		    "systemd-binfmt, with qemu-user-static installed)",
		    program);
	write_file(BINFMT_DIR "/register", rule);
}

// --- the new root -------------------------------------------------------

// The image's top-level entries that the new root makes afresh.
static bool
made_afresh(const char *name)
{
	static const char *const fresh[] = {"proc", "dev", "sys", "tmp", "run"};
	for (const char *f : fresh)
		if (strcmp(name, f) == 0)
			return true;
	return false;
}

// Top-level places whose guest content is the guest users' and not the
// caller's: one that a session place lies in is a plain directory of the
// new root instead, which the session place is bound into.
static bool
is_session_top(const char *name, const shared_paths *s)
{
	static const char *const tops[] = {"home", "mnt", "media"};
	for (const char *t : tops)
		if (strcmp(name, t) == 0)
			for (size_t i = 0; i < s->count; i++)
				if (strncmp(s->path[i] + 1, t, strlen(t)) == 0 &&
				    s->path[i][strlen(t) + 1] == '/')
					return true;
	return false;
}

// Binds each top-level entry of the image into the new root: directories
// and files as they are (the mounts below them too), links made again.
static void
lay_image(int image_fd, int new_fd, const shared_paths *s)
{
	int list_fd = openat(image_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = list_fd < 0 ? nullptr : fdopendir(list_fd);
	if (d == nullptr)
		err(EXIT_CANNOT_RUN, "%s: cannot list the image", program);
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		const char *name = e->d_name;
		struct stat st;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || made_afresh(name) ||
		    fstatat(image_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		if (S_ISLNK(st.st_mode)) {
			char target[4096];
			ssize_t n = readlinkat(image_fd, name, target, sizeof target - 1);
			if (n < 0)
				continue;
			target[n] = 0;
			if (symlinkat(target, new_fd, name) != 0)
				err(EXIT_CANNOT_RUN, "%s: cannot link /%s in the guest's root",
				    program, name);
		} else if (S_ISDIR(st.st_mode) && is_session_top(name, s)) {
			mkdirat(new_fd, name, 0755);
		} else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
			int at = make_mount_point(new_fd, name, S_ISDIR(st.st_mode));
			if (at < 0)
				err(EXIT_CANNOT_RUN, "%s: cannot make /%s in the guest's root",
				    program, name);
			attach_tree(program, clone_tree(image_fd, name), at, name);
			close(at);
		}
	}
	closedir(d);
}

// The host's /proc (the guest's processes are the caller's and can be
// seen as they are), /sys read-only, /tmp and /run fresh.
static void
lay_system(int new_fd)
{
	int at = make_mount_point(new_fd, "proc", true);
	attach_tree(program, at < 0 ? -1 : clone_tree(AT_FDCWD, "/proc"), at, "/proc");
	close(at);
	bind_sys_read_only(program, new_fd);
	static const char *const tmp_opts[] = {"mode=1777", nullptr};
	close(mount_fresh_at(program, new_fd, "tmp", "tmpfs", tmp_opts,
	                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
	static const char *const run_opts[] = {"mode=0755", nullptr};
	close(mount_fresh_at(program, new_fd, "run", "tmpfs", run_opts,
	                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
}

static int
open_in_new_root(int new_fd, const char *path, unsigned long flags)
{
	struct open_how how = {};
	how.flags = flags | O_CLOEXEC;
	how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
	return (int)syscall(SYS_openat2, new_fd, path, &how, sizeof how);
}

// The directory that will hold the place at path, made where it is missing
// and the caller may make it (in the new root's own directories, not in
// the image's). -1 when it cannot be had.
static int
parent_in_new_root(int new_fd, const char *path)
{
	char dir[SHARED_PATH_MAX];
	snprintf(dir, sizeof dir, "%s", path);
	*strrchr(dir, '/') = 0;
	int fd = open_in_new_root(new_fd, dir[0] == 0 ? "/" : dir, O_PATH | O_DIRECTORY);
	if (fd >= 0 || errno != ENOENT)
		return fd;
	int parent = parent_in_new_root(new_fd, dir);
	if (parent < 0)
		return -1;
	const char *name = strrchr(dir, '/') + 1;
	if (mkdirat(parent, name, 0755) == 0 || errno == EEXIST)
		fd = openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	close(parent);
	return fd;
}

// Each session place bound at its own path. A place that the new root
// cannot hold (its directory is the image's and lacks it) is named and
// left out: the guest program may still work without it.
static void
share_session(int new_fd, const shared_paths *s)
{
	for (size_t i = 0; i < s->count; i++) {
		const char *path = s->path[i];
		int tree =
		    open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
		if (tree < 0) {
			// Not there on the host: nothing to share.
			if (errno != ENOENT)
				warn("%s: %s is not shared with the guest program", program, path);
			continue;
		}
		struct stat st;
		int parent = fstat(tree, &st) == 0 ? parent_in_new_root(new_fd, path) : -1;
		int at = parent < 0 ? -1
		                    : make_mount_point(parent, strrchr(path, '/') + 1,
		                                       S_ISDIR(st.st_mode));
		if (at < 0) {
			warnx("%s: %s is not shared with the guest program: the image has no place "
			      "for it",
			      program, path);
			close(tree);
		} else {
			attach_tree(program, tree, at, path);
		}
		if (at >= 0)
			close(at);
		if (parent >= 0)
			close(parent);
	}
}

// The new root becomes the root; the host's tree is detached from it.
static void
enter_new_root(int new_fd)
{
	pivot_into(program, new_fd);
	// Its own directories stay as laid out.
	if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
	          nullptr) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot make the guest's root read-only", program);
}

void
run_as_caller(const char *host_path, const char *root, const char *guest_path, char **argv)
{
	program = host_path;
	char rule[1100];
	bool private_handler = needs_private_handler(root, guest_path, rule, sizeof rule);
	shared_paths session;
	session_paths(environ, &session);
	char cwd[4096];
	if (getcwd(cwd, sizeof cwd) == nullptr)
		cwd[0] = 0;

	unsigned uid = geteuid(), gid = getegid();
	enter_own_namespaces(uid, gid);
	if (private_handler)
		register_private_handler(rule);
	int image_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (image_fd < 0)
		err(EXIT_NOT_FOUND, "%s: no image at %s", host_path, root);
	if (mount("korvane-guest", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot mount the guest's root", host_path);
	int new_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (new_fd < 0)
		err(EXIT_CANNOT_RUN, "%s: cannot open the guest's root", host_path);
	lay_image(image_fd, new_fd, &session);
	lay_system(new_fd);
	lay_dev(program, new_fd);
	share_session(new_fd, &session);
	close(image_fd);
	enter_new_root(new_fd);
	close(new_fd);
	become_caller_again(uid, gid);

	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot refuse new privileges", host_path);
	const char *home = getenv("HOME");
	if ((cwd[0] == 0 || chdir(cwd) != 0) && (home == nullptr || chdir(home) != 0) &&
	    chdir("/") != 0)
		err(EXIT_CANNOT_RUN, "%s: cannot change directory in the guest's root", host_path);
	execv(guest_path, argv);
	err(exec_failure_status(errno), "cannot run %s in %s", guest_path, root);
}
