// guest-exec COMMAND [ARG ...]
//
// Runs a guest program of the image it is installed in through the
// translator wrapper: execs
//
//   /opt/korvane/bin/hxr_wrapper IMAGE-ROOT/GUEST-PATH ARGV0 ARG ...
//
// It lies in IMAGE-ROOT/.korvane/ and takes the image root from its own
// location, never from its environment. COMMAND is the guest program by its
// absolute guest path, or a bare name looked up in a fixed search path of
// the guest. In front of COMMAND it accepts the marks of a systemd command
// line: "@" takes the next argument as ARGV0; "-", ":", "+" and "!" ask
// things of the host's service manager, which has acted on them already
// when they stood in front of guest-exec, and are dropped here.
//
// Its own failures end it as the shells end a command they cannot run:
// 127 when the guest has no such program or the wrapper is missing, 126
// when a program is there and cannot be run; 2 for a wrong command line
// and 1 when it cannot read its image. Otherwise the status is the
// wrapper's, and so the guest program's.
#include "die.h"
#include "guest_search_path.h"
#include "open_in_image.h"
#include "own_image_root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char wrapper[] = "/opt/korvane/bin/hxr_wrapper";

#define USAGE "usage: guest-exec [@|-|:|+|!]COMMAND [ARG ...]"

enum guest_file { NOTHING, NOT_EXECUTABLE, PROGRAM };

// What the guest has at guest_path: an executable regular file, a regular
// file without execute permission, or nothing that could be run.
static guest_file
guest_file_at(int root_fd, const char *guest_path)
{
	int fd = open_in_image(root_fd, guest_path, O_PATH);
	if (fd < 0)
		return NOTHING;
	struct stat st;
	guest_file kind = NOTHING;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		kind = (st.st_mode & 0111) != 0 ? PROGRAM : NOT_EXECUTABLE;
	close(fd);
	return kind;
}

// The guest path of a bare program name, in *found. As a shell searches:
// the first program on the search path wins; a file without execute
// permission is passed over, and only when nothing further is found is it
// the reason for failing.
static void
look_up(int root_fd, const char *name, char *found, size_t size)
{
	bool not_executable = false;
	size_t len;
	for (size_t i = 0; (len = guest_search_candidate(i, name, found, size)) != 0; i++) {
		if (len >= size)
			errx(EXIT_NOT_FOUND, "%s: name too long", name);
		guest_file kind = guest_file_at(root_fd, found);
		if (kind == PROGRAM)
			return;
		not_executable = not_executable || kind == NOT_EXECUTABLE;
	}
	if (not_executable)
		errx(EXIT_CANNOT_RUN, "%s: found in the guest, but not executable", name);
	errx(EXIT_NOT_FOUND, "%s: not found in the guest", name);
}

// The command line read: the guest command without its marks, the
// argv[0] it runs with, and the arguments after that.
struct command_line {
	const char *command, *argv0;
	char **rest;
	size_t nrest;
};

static command_line
read_command_line(int argc, char **argv)
{
	command_line c = {argv[1], nullptr, argv + 2, 0};
	bool own_argv0 = false;
	for (; *c.command != '\0' && strchr("@-:+!", *c.command) != nullptr; c.command++)
		if (*c.command == '@')
			own_argv0 = true;
	c.argv0 = c.command;
	if (own_argv0) {
		if (argc < 3)
			usage(USAGE, EXIT_USAGE);
		c.argv0 = argv[2];
		c.rest = argv + 3;
	}
	if (*c.command == '\0')
		usage(USAGE, EXIT_USAGE);
	c.nrest = (size_t)(argc - (c.rest - argv));
	return c;
}

// The host path of the guest program: a bare name looked up in the guest,
// an absolute guest path as it is. The host path keeps two slashes at the
// seam, as the bridge writes it.
static void
host_path_of(const char *root, const char *command, char *host_path, size_t size)
{
	char found[PATH_MAX];
	const char *guest_path = command;
	if (strchr(command, '/') == nullptr) {
		int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (root_fd < 0)
			err(1, "%s", root);
		look_up(root_fd, command, found, sizeof found);
		close(root_fd);
		guest_path = found;
	} else if (command[0] != '/') {
		errx(EXIT_USAGE, "%s: a guest command is an absolute path or a bare name", command);
	}
	if ((size_t)snprintf(host_path, size, "%s%s", root, guest_path) >= size)
		errx(EXIT_NOT_FOUND, "%s: path too long", guest_path);
}

[[noreturn]] static void
exec_wrapper(const char *host_path, const command_line *c)
{
	// The wrapper, the host path, argv0, the arguments and the end.
	char **wargv = static_cast<char **>(calloc(c->nrest + 4, sizeof *wargv));
	if (wargv == nullptr)
		err(1, "calloc");
	wargv[0] = const_cast<char *>(wrapper);
	wargv[1] = const_cast<char *>(host_path);
	wargv[2] = const_cast<char *>(c->argv0);
	memcpy(wargv + 3, c->rest, c->nrest * sizeof *wargv);
	execv(wrapper, wargv);
	err(exec_failure_status(errno), "%s", wrapper);
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(USAGE, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0)
		return printf("guest-exec %s\n", KORVANE_VERSION), 0;
	if (argc < 2 || strcmp(argv[1], "--help") == 0)
		usage(USAGE, EXIT_USAGE);
	char root[PATH_MAX];
	find_own_image_root(".korvane/", root, sizeof root);
	command_line c = read_command_line(argc, argv);
	char host_path[PATH_MAX];
	host_path_of(root, c.command, host_path, sizeof host_path);
	exec_wrapper(host_path, &c);
}
