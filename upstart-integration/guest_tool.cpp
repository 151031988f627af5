#include "guest_tool.h"

#include "bridge.h"
#include "diverted_tools.h"
#include "open_in_image.h"
#include "privilege.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

enum { WRAPPER_ARGV_SIZE = 256 };

static const char wrapper_path[] = "/opt/korvane/bin/hxr_wrapper";

static char guest_executable_path[PATH_BUF_SIZE];

// The guest's tool keeps the caller's environment, which it acts on inside
// the image; but the translator wrapper that starts it is a host program,
// started as the caller outside the image, and the variables that steer
// the host's dynamic loader and C library would run the caller's code
// there. Those the C library itself ignores in a set-user-ID program go.
static bool
steers_host_loader(const char *entry)
{
	static const char *const names[] = {
	    "GCONV_PATH",  "GETCONF_DIR",      "GLIBC_TUNABLES", "HOSTALIASES",
	    "LOCALDOMAIN", "LOCPATH",          "MALLOC_TRACE",   "NIS_PATH",
	    "NLSPATH",     "RESOLV_HOST_CONF", "RES_OPTIONS",    "TZDIR",
	};
	if (strncmp(entry, "LD_", 3) == 0)
		return true;
	size_t len = strcspn(entry, "=");
	for (const char *name : names)
		if (strlen(name) == len && strncmp(entry, name, len) == 0)
			return true;
	return false;
}

static void
drop_loader_settings()
{
	char **kept = environ;
	for (char **e = environ; *e != NULL; e++)
		if (!steers_host_loader(*e))
			*kept++ = *e;
	*kept = NULL;
}

// Replaces the process with the translator wrapper, which runs the guest
// executable with guest_argv. Returns only when that failed, with errno set.
static void
exec_guest_executable(const char *host_path, char **guest_argv)
{
	char *wrapper_argv[WRAPPER_ARGV_SIZE] = {};
	wrapper_argv[0] = const_cast<char *>(wrapper_path);
	wrapper_argv[1] = const_cast<char *>(host_path);
	// The last entry stays for the terminator.
	for (size_t i = 0; guest_argv[i] != NULL; i++) {
		if (2 + i >= WRAPPER_ARGV_SIZE - 1) {
			errno = E2BIG;
			return;
		}
		wrapper_argv[2 + i] = guest_argv[i];
	}
	execv(wrapper_path, wrapper_argv);
}

// The file the guest names by path, resolved beneath the image root as the
// guest resolves it; false when there is none.
static bool
stat_in_image(int root, const char *path, struct stat *st)
{
	int fd = open_in_image(root, path, O_PATH);
	bool found = fd != -1 && fstat(fd, st) == 0;
	if (fd != -1)
		close(fd);
	return found;
}

// The guest's own file of the tool at its Debian path, or where the
// guest's dpkg put it aside when korvane-image diverted the tool to the
// route: the route's link at the Debian path would hand the request back
// to the route, which brought it here. Whichever it is must not be the
// route's program itself (a diversion taken back by hand, say), which
// would send the request round for ever: that ends the child.
static const char *
guest_tool_file(const char *path, const char *name)
{
	static char diverted[PATH_BUF_SIZE];
	int root = open(path_prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root == -1)
		err(1, "Failed to invoke guest %s: %s", name, path_prefix);
	struct stat tool, route;
	const char *file = path;
	if ((size_t)snprintf(diverted, sizeof diverted, "%s" DIVERTED_SUFFIX, path) <
	        sizeof diverted &&
	    stat_in_image(root, diverted, &tool))
		file = diverted;
	if (stat_in_image(root, file, &tool) &&
	    stat_in_image(root, ROUTE_PROGRAM_GUEST_PATH, &route) && tool.st_dev == route.st_dev &&
	    tool.st_ino == route.st_ino)
		errx(1,
		     "Failed to invoke guest %s: %s leads to the route, and the guest's own %s is "
		     "not at %s" DIVERTED_SUFFIX " (its package, installed again in the guest, "
		     "puts it there)",
		     name, file, name, path);
	close(root);
	return file;
}

[[noreturn]] static void
exec_guest_tool(const guest_tool_t &tool, int argc, char **argv)
{
	drop_privilege();
	drop_loader_settings();

	// The tool's own file: the script of an interpreted one.
	const char *executable = tool.executable, *script = tool.script;
	if (tool.divertible && script != NULL)
		script = guest_tool_file(script, tool.name);
	else if (tool.divertible)
		executable = guest_tool_file(executable, tool.name);

	char **guest_argv = argv;
	if (tool.interpreter != NULL) {
		size_t args = argc > 1 ? (size_t)argc - 1 : 0;
		guest_argv = static_cast<char **>(malloc((args + 3) * sizeof *guest_argv));
		if (guest_argv == NULL)
			err(1, "Failed to allocate memory");
		guest_argv[0] = const_cast<char *>(tool.interpreter);
		guest_argv[1] = const_cast<char *>(script);
		memcpy(guest_argv + 2, argv + 1, args * sizeof *guest_argv);
		guest_argv[args + 2] = NULL;
	}

	if (!join_path(guest_executable_path, path_prefix, executable))
		errno = ENAMETOOLONG;
	else
		exec_guest_executable(guest_executable_path, guest_argv);

	if (guest_argv != argv) {
		int saved = errno;
		free(guest_argv);
		errno = saved;
	}
	err(1, "Failed to invoke guest %s", tool.name);
}

int
run_guest_tool(const guest_tool_t &tool, int argc, char **argv)
{
	pid_t pid = fork();
	if (pid == -1)
		err(1, "Failed to fork");
	if (pid == 0)
		exec_guest_tool(tool, argc, argv);

	int status = 0;
	if (wait_for(pid, &status) == -1)
		err(1, "Failed to wait for guest %s", tool.name);
	// The wait succeeded, so the reason is the signal, not errno.
	if (!WIFEXITED(status))
		errx(1, "Guest %s terminated abnormally: %s", tool.name,
		     strsignal(WTERMSIG(status)));
	return WEXITSTATUS(status);
}
