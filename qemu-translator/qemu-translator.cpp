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
// Root's call enters the guest's container (guest_container.cpp): the
// guest's root is root of the image's own user namespace, not the host's.
// A guest program of the host's own architecture needs nothing more. A
// foreign one is run by the kernel through a binfmt_misc handler, which must
// carry the F flag: the handler's interpreter is then opened when it is
// registered, on the host, and stays usable after the root changed to the
// image. The host's own handler is used when it has one; otherwise the rule
// that the host's binfmt.d holds for the architecture (qemu-user-static
// installs them) is registered in the image's user namespace's own
// binfmt_misc. The machine's global binfmt_misc is never written.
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
#include "guest_container.h"
#include "host_path.h"
#include "open_in_image.h"
#include "user_road.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define USAGE "usage: qemu-translator /opt/korvane/images/NAME/PATH argv0 [arg ...]"

static const char *host_path;

// The rule to register for the program, whose header is h, in the guest's
// own binfmt_misc, so that the kernel can run it once the root is the
// image's; null when the host's handler serves it.
static const char *
handler_rule(const header_t *h)
{
	static char rule[1100];
	char name[32];
	const char *arch = machine_name(elf_machine(h), name, sizeof name);
	if (registered_handler_serves(h))
		return nullptr;
	if (!find_binfmt_d_rule(h, rule, sizeof rule))
		errx(EXIT_CANNOT_RUN,
		     "%s: cannot run %s programs: no binfmt_misc handler for them, neither "
		     "registered with the F flag nor in /etc/binfmt.d or /usr/lib/binfmt.d "
		     "(qemu-user-static provides them)",
		     host_path, arch);
	return rule;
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
	const char *rule = nullptr;
	if (program_header(root_fd, guest_path, &h) && is_elf(&h) &&
	    elf_machine(&h) != HOST_MACHINE)
		rule = handler_rule(&h);

	enter_guest_container(host_path, root, root_fd, strrchr(root, '/') + 1, rule);
	close(root_fd);
	execv(guest_path, argv + 2);
	err(exec_failure_status(errno), "cannot run %s in %s", guest_path, root);
}
