// qemu-translator HOST-PATH ARGV0 [ARG ...]
//
// The translator wrapper over QEMU user-mode emulation. HOST-PATH is a guest
// executable as the host sees it, /opt/korvane/images/NAME/GUEST-PATH; the
// program enters the image root /opt/korvane/images/NAME and becomes
// GUEST-PATH there with the argument vector ARGV0 ARG ..., in the same
// process: the PID, the signal dispositions, the standard streams and the
// environment carry over, and the guest program's exit status is the
// caller's to see.
//
// A guest program of the host's own architecture needs nothing more. A
// foreign one is run by the kernel through a binfmt_misc handler, which must
// carry the F flag: the handler's interpreter is then opened when it is
// registered, on the host, and stays usable after the root changed to the
// image. The host's own handler is used when it has one; otherwise the
// process makes a user and mount namespace of its own, mounts a private
// binfmt_misc instance there and registers the rule that the host's
// binfmt.d holds for the architecture (qemu-user-static installs them).
// The machine's global binfmt_misc is never written.
//
// A caller who is not root takes the road of user_road.cpp: the guest
// program runs as the caller, in namespaces of its own whose root is the
// image, with the caller's desktop session shared.
//
// On the root road nothing of the environment is read: the image, the
// architecture and the handler come from the path, the guest's files and
// the host's files.
#include "binfmt_rules.h"
#include "die.h"
#include "host_path.h"
#include "open_in_image.h"
#include "user_road.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <err.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#define USAGE "usage: qemu-translator /opt/korvane/images/NAME/PATH argv0 [arg ...]"

static const char *host_path;

static void
write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		err(EXIT_CANNOT_RUN, "cannot open %s", path);
	size_t len = strlen(text);
	if (write(fd, text, len) != (ssize_t)len)
		err(EXIT_CANNOT_RUN, "cannot write %s", path);
	close(fd);
}

// Writes the map of the new namespace so that every ID of this one maps to
// itself: the lines of own ("INSIDE OUTSIDE COUNT", as this namespace sees
// them) become "INSIDE INSIDE COUNT". In the host's namespace that is the
// whole range; in a container's, the part it has.
static void
write_identity_map(const char *own, const char *target)
{
	int fd = open(own, O_RDONLY | O_CLOEXEC);
	char text[4096];
	ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
	if (n < 0)
		err(EXIT_CANNOT_RUN, "cannot read %s", own);
	close(fd);
	text[n] = 0;
	char map[4096];
	size_t len = 0;
	for (char *p = text, *end; *p != 0; p = end) {
		unsigned long first = strtoul(p, &end, 10);
		strtoul(end, &end, 10);
		unsigned long count = strtoul(end, &end, 10);
		while (*end == ' ' || *end == '\n')
			end++;
		if (end == p || count == 0)
			errx(EXIT_CANNOT_RUN, "%s: cannot read the map", own);
		int w = snprintf(map + len, sizeof map - len, "%lu %lu %lu\n", first, first, count);
		if (w < 0 || (size_t)w >= sizeof map - len)
			errx(EXIT_CANNOT_RUN, "%s: too many ranges", own);
		len += (size_t)w;
	}
	write_file(target, map);
}

// A process cannot give itself a map of more than its own identity: a
// short-lived child, still in this user namespace, writes the maps of the
// parent's new one, so that files, owners and permissions read the same
// inside as outside.
static void
enter_user_namespace()
{
	int go[2];
	if (pipe2(go, O_CLOEXEC) != 0)
		err(EXIT_CANNOT_RUN, "pipe");
	pid_t parent = getpid();
	pid_t helper = fork();
	if (helper < 0)
		err(EXIT_CANNOT_RUN, "fork");
	if (helper == 0) {
		close(go[1]);
		char byte;
		if (read(go[0], &byte, 1) != 1)
			_exit(1);
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/uid_map", (int)parent);
		write_identity_map("/proc/self/uid_map", path);
		snprintf(path, sizeof path, "/proc/%d/gid_map", (int)parent);
		write_identity_map("/proc/self/gid_map", path);
		_exit(0);
	}
	close(go[0]);
	int unshared = unshare(CLONE_NEWUSER | CLONE_NEWNS);
	int saved = errno;
	if (unshared == 0 && write(go[1], "g", 1) != 1)
		err(EXIT_CANNOT_RUN, "pipe");
	close(go[1]);
	int status = 0;
	while (waitpid(helper, &status, 0) < 0 && errno == EINTR)
		;
	errno = saved;
	if (unshared != 0)
		err(EXIT_CANNOT_RUN, "cannot make a user namespace for a private binfmt_misc");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		errx(EXIT_CANNOT_RUN, "cannot map the identities of the user namespace");
}

static void
register_private_handler(const char *rule)
{
	enter_user_namespace();
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		err(EXIT_CANNOT_RUN, "cannot make the mounts private");
	if (mount("binfmt_misc", BINFMT_DIR, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
	          nullptr) != 0)
		err(EXIT_CANNOT_RUN, "cannot mount a private binfmt_misc on %s", BINFMT_DIR);
	write_file(BINFMT_DIR "/register", rule);
}

// Makes sure the kernel can run the program, whose header is h, once the
// root is the image's.
static void
provide_handler(const header_t *h)
{
	char name[32];
	const char *arch = machine_name(elf_machine(h), name, sizeof name);
	if (registered_handler_serves(h))
		return;
	char rule[1100];
	if (!find_binfmt_d_rule(h, rule, sizeof rule))
		errx(EXIT_CANNOT_RUN,
		     "%s: cannot run %s programs: no binfmt_misc handler for them, neither "
		     "registered with the F flag nor in /etc/binfmt.d or /usr/lib/binfmt.d "
		     "(qemu-user-static provides them)",
		     host_path, arch);
	if (geteuid() != 0)
		errx(EXIT_CANNOT_RUN,
		     "%s: cannot run %s programs: the host has no binfmt_misc handler for them "
		     "with the F flag, and only root can set up a private one",
		     host_path, arch);
	register_private_handler(rule);
}

static void
enter_root(int root_fd, const char *root)
{
	if (fchdir(root_fd) != 0 || chroot(".") != 0)
		err(EXIT_CANNOT_RUN, "cannot change root to %s", root);
	if (chdir("/") != 0)
		err(EXIT_CANNOT_RUN, "cannot change directory to / in %s", root);
	close(root_fd);
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(USAGE, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		printf("qemu-translator %s\n", KORVANE_VERSION);
		return 0;
	}
	if (argc < 3)
		usage(USAGE, EXIT_USAGE);
	host_path = argv[1];
	char root[4096];
	const char *guest_path;
	if (!split_host_path(host_path, root, sizeof root, &guest_path))
		errx(EXIT_NOT_FOUND, "%s: not a program inside an image, %sNAME/PATH", host_path,
		     IMAGES_DIR);
	if (geteuid() != 0)
		run_as_caller(host_path, root, guest_path, argv + 2);
	int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		err(EXIT_NOT_FOUND, "%s: no image at %s", host_path, root);

	header_t h;
	if (program_header(root_fd, guest_path, &h) && is_elf(&h) &&
	    elf_machine(&h) != HOST_MACHINE)
		provide_handler(&h);

	enter_root(root_fd, root);
	execv(guest_path, argv + 2);
	err(exec_failure_status(errno), "cannot run %s in %s", guest_path, root);
}
