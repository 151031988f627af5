#include "upstart_helpers.h"

#include "check.h"
#include "delegated_road.h"
#include "diverted_tools.h"
#include "frontend_layout.h"
#include "guest_search_path.h"
#include "init_systems.h"
#include "open_in_image.h"
#include "own_image_root.h"
#include "ownership.h"
#include "trusted_path.h"
#include "upstart_text.h"
#include "wrap_marker.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
	PATH_BUF_SIZE = BRIDGE_PATH_SIZE,
	WRAPPER_ARGV_SIZE = 256,
	CLEAN_ENV_MAX = 64,
};

static constexpr char conf_file[] = "/etc/korvane-guest.conf";
static constexpr char wrap_marker[] = WRAP_MARKER;
static const char wrapper_path[] = "/opt/korvane/bin/hxr_wrapper";
static const char integration_dir[] = FRONTEND_INTEGRATION_DIR;
static const char log_file_name[] = FRONTEND_LOG_NAME;

// What every program that the bridge starts finds in its environment.
struct exported_t {
	const char *name, *value;
};
static constexpr exported_t exported[] = {
    {"KORVANE_GUEST_CONFFILE", conf_file},
    {"KORVANE_GUEST_WRAP_MARKER", wrap_marker},
    {"KORVANE_IMAGE_NAME", WRAP_MARKED_IMAGE},
};
static constexpr size_t exported_count = sizeof exported / sizeof *exported;

static constexpr size_t
text_length(const char *text)
{
	size_t n = 0;
	while (text[n] != '\0')
		n++;
	return n;
}

// Room for the longest NAME=VALUE of the table with its terminator.
static constexpr size_t
exported_entry_size()
{
	size_t longest = 0;
	for (const exported_t &e : exported) {
		size_t size = text_length(e.name) + 1 + text_length(e.value) + 1;
		longest = size > longest ? size : longest;
	}
	return longest;
}

// The guest image root as an absolute host path ending in one slash.
static char path_prefix[PATH_BUF_SIZE];
static size_t path_prefix_len;

static char guest_executable_path[PATH_BUF_SIZE];
static char program_path[PATH_BUF_SIZE];
static char log_path[PATH_BUF_SIZE];

// The caller's identity while the process runs raised; -1 when none is saved.
static uid_t invoker_uid = (uid_t)-1;
static gid_t invoker_gid = (gid_t)-1;
// Set when a caller who is not root was raised to root: the programs run
// for it then must not inherit what the caller put in its process state,
// and the layout they are chosen from is checked.
static bool raised_for_caller;

// Everything that sets one kind of request apart, a row a kind in the
// order of req_t.
struct request_kind_t {
	const char *host_tool; // the host's tool, which takes the request over
	// The guest's tool; none (a null executable) for a kind the guest has
	// no tool of. An interpreted tool runs as a script of the guest's
	// interpreter and gets the request's arguments after its script; the
	// others get the request's argv as it came. A divertible tool is one
	// that korvane-image may have put aside for the route's link.
	struct {
		const char *executable; // inside the guest
		const char *interpreter, *script;
		const char *name;
		bool divertible;
	} guest;
	road_rule_t road; // how the delegated road treats the request
};

static const request_kind_t request_kinds[] = {
    {"/sbin/initctl",
     {"/sbin/initctl", NULL, NULL, "initctl", false},
     {&control_verbs, +1, true, false, NULL}},
    {"/usr/sbin/invoke-rc.d",
     {"/bin/sh", "sh", "/usr/sbin/invoke-rc.d", "invoke-rc.d", true},
     {&control_verbs, -1, false, false, "--skip-systemd-native"}},
    {"/usr/sbin/update-rc.d",
     {"/usr/bin/perl", "perl", "/usr/sbin/update-rc.d", "update-rc.d", true},
     {&update_rc_verbs, -1, false, true, NULL}},
    {"/usr/sbin/service",
     {"/usr/sbin/service", NULL, NULL, "service", true},
     {&control_verbs, -1, false, false, NULL}},
    {"/bin/systemctl", {NULL, NULL, NULL, NULL, false}, {&systemctl_verbs, +1, false, false, NULL}},
};
static_assert(sizeof request_kinds / sizeof *request_kinds == REQ_SYSTEMCTL + 1,
              "a row for every kind of request");

// A set-user-ID or set-group-ID install must not lend its privilege to what
// the caller asks for itself: the process goes back to the caller's real
// IDs, group first, while it still may.
static void
drop_privilege()
{
	if (getegid() != getgid() && setgid(getgid()) == -1)
		err(1, "Failed to give up the group privilege");
	if (geteuid() != getuid() && setuid(getuid()) == -1)
		err(1, "Failed to give up the user privilege");
}

// Every program that runs on the host side for a request (the host's tool,
// the converters and cleaners), whoever the caller, gets a fixed
// environment: the host's standard search path, the three exported
// variables, and of the caller's only its terminal and locale settings.
// Nothing else that the caller put there (a PATH into a folder of its own,
// LD_*, IFS, BASH_ENV, ...) steers a host program outside the image. It
// starts in the host's root folder: the caller's is the guest's, which
// from the guest's container no path of the host's leads to.
static void
use_host_environment()
{
	if (chdir("/") != 0)
		err(1, "cannot change directory to /");
	static char entries[exported_count][exported_entry_size()];
	static char path[] = "PATH=" HOST_SEARCH_PATH;
	static char *clean[CLEAN_ENV_MAX + 1];
	if (environ == clean)
		return;
	size_t n = 0;
	clean[n++] = path;
	for (size_t i = 0; i < exported_count; i++) {
		snprintf(entries[i], sizeof entries[i], "%s=%s", exported[i].name,
		         exported[i].value);
		clean[n++] = entries[i];
	}
	// Settings beyond the vector's room are left out.
	for (char **e = environ; *e != NULL && n < CLEAN_ENV_MAX; e++)
		if (is_passed_setting(*e))
			clean[n++] = *e;
	clean[n] = NULL;
	environ = clean;
}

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

// Root's own resource limits, for a program run as root for a caller:
// those the kernel gives the first process, the ones it sizes by the
// machine (processes, pending signals) set apart, and no core file at all,
// which would hold what the program read, in a folder of root's.
struct root_limit_t {
	int resource;
	rlim_t soft, hard;
};
static const root_limit_t root_limits[] = {
    {RLIMIT_CORE, 0, 0},
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_RSS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_STACK, 8 << 20, RLIM_INFINITY},
    {RLIMIT_NOFILE, 1024, 4096},
    {RLIMIT_MEMLOCK, 8 << 20, 8 << 20},
    {RLIMIT_MSGQUEUE, 819200, 819200},
    {RLIMIT_LOCKS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_NICE, 0, 0},
    {RLIMIT_RTPRIO, 0, 0},
    {RLIMIT_RTTIME, RLIM_INFINITY, RLIM_INFINITY},
};

// The kernel gives the first process half the machine's thread limit as
// its limits of processes and of pending signals; 0 when it cannot be read.
static rlim_t
half_thread_limit()
{
	char text[32] = "";
	int fd = open("/proc/sys/kernel/threads-max", O_RDONLY | O_CLOEXEC);
	ssize_t n = fd == -1 ? -1 : read(fd, text, sizeof text - 1);
	if (fd != -1)
		close(fd);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	return (rlim_t)strtoull(text, NULL, 10) / 2;
}

// Sets a limit to root's own. Where root may not raise a hard limit (no
// CAP_SYS_RESOURCE), root's soft limit beneath the hard one that is there
// does as well; a hard limit below root's soft one fails, with errno set.
static bool
set_root_limit(int resource, rlim_t soft, rlim_t hard)
{
	struct rlimit want = {soft, hard}, now;
	if (setrlimit(resource, &want) == 0)
		return true;
	if (errno != EPERM || getrlimit(resource, &now) == -1 || now.rlim_max < soft) {
		errno = EPERM;
		return false;
	}
	want.rlim_max = now.rlim_max;
	return setrlimit(resource, &want) == 0;
}

static bool
set_root_limits()
{
	for (size_t i = 0; i < sizeof root_limits / sizeof *root_limits; i++)
		if (!set_root_limit(root_limits[i].resource, root_limits[i].soft,
		                    root_limits[i].hard))
			return false;
	rlim_t half = half_thread_limit();
	if (half == 0) {
		errno = EINVAL;
		return false;
	}
	return set_root_limit(RLIMIT_NPROC, half, half) &&
	       set_root_limit(RLIMIT_SIGPENDING, half, half);
}

// Nothing that a caller who is not root set for itself reaches a program
// run as root for it: not its group and supplementary groups (files it
// makes would be the caller's group's), its working directory (a core
// file or a file made there would land in a folder of the caller's
// choosing), its umask (files would be world-writable), its resource
// limits (the program would be cut short or crash half-way), its ignored
// and blocked signals, nor its descriptors. Returns false, with errno set,
// when one of them could not be undone: a hard limit that the caller
// lowered below root's own cannot be lifted where root lacks
// CAP_SYS_RESOURCE, and the program then does not run at all.
static bool
clean_process_state()
{
	if (setgroups(0, NULL) == -1 || setgid(0) == -1 || chdir("/") == -1)
		return false;
	umask(022);
	if (!set_root_limits())
		return false;
	struct sigaction by_default = {};
	by_default.sa_handler = SIG_DFL;
	// SIGKILL, SIGSTOP and the C library's own signals refuse a change;
	// they are at their default in any case.
	for (int s = 1; s < NSIG; s++)
		sigaction(s, &by_default, NULL);
	sigset_t none;
	sigemptyset(&none);
	if (sigprocmask(SIG_SETMASK, &none, NULL) == -1)
		return false;
	// Close-on-exec rather than closed: the program itself is still to be
	// started from its descriptor.
	return close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

// waitpid that a signal does not cut short.
static pid_t
wait_for(pid_t pid, int *status)
{
	pid_t r;
	while ((r = waitpid(pid, status, 0)) == -1 && errno == EINTR)
		;
	return r;
}

static void
export_environment()
{
	for (size_t i = 0; i < exported_count; i++)
		setenv(exported[i].name, exported[i].value, 1);
}

// The image root is where the running executable lies: in the integration
// directory .korvane/upstart-integration/ right below it.
static void
find_out_path_prefix()
{
	read_own_location(path_prefix, sizeof path_prefix);
	path_prefix_len = image_root_length(path_prefix, integration_dir);
	if (path_prefix_len != 0) {
		path_prefix[path_prefix_len] = '\0';
		return;
	}

	// Elsewhere: a front end out of place fails the check that names the
	// part of its location that is wrong. A failed check prints its text as
	// written here, spaces and all.
	// clang-format off
	char *last_slash = strrchr(path_prefix, '/');
	check(NULL != last_slash);
	*last_slash = '\0';

	last_slash = strrchr(path_prefix, '/');
	check(NULL != last_slash);
	check(0 == strcmp( last_slash, "/upstart-integration"));
	*last_slash = '\0';

	last_slash = strrchr(path_prefix, '/');
	check(NULL != last_slash);
	check(0 == strcmp( last_slash, "/.korvane"));
	// clang-format on
	check(!"a location that the finder refused passed every check");
}

// Maps the whole file, privately and writable, one byte longer than the
// file so that the text always ends in a zero byte.
static void
map_file_as_string(const char *path, char **text, int *mapped_len, struct stat *st)
{
	int fd = open(path, O_RDONLY);
	if (fd == -1)
		err(1, "Failed to open file %s", path);
	// The status of the file that was opened, not of whatever the name
	// points to by now: the mapping is sized from it.
	if (fstat(fd, st) == -1)
		err(1, "Failed to stat file %s", path);
	if (st->st_size >= INT_MAX) {
		close(fd);
		errno = EFBIG;
		err(1, "Failed to map guest image configuration file");
	}

	// The reservation covers the terminator also when the file ends at a
	// page boundary, where the file mapping would leave no byte for it.
	size_t len = (size_t)st->st_size + 1;
	char *map = static_cast<char *>(
	    mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (map == MAP_FAILED) {
		close(fd);
		err(1, "Failed to map guest image configuration file");
	}
	if (st->st_size > 0 && mmap(map, (size_t)st->st_size, PROT_READ | PROT_WRITE,
	                            MAP_PRIVATE | MAP_FIXED, fd, 0) != map) {
		munmap(map, len);
		close(fd);
		err(1, "Failed to map guest image configuration file");
	}
	map[st->st_size] = '\0';
	close(fd);

	*text = map;
	*mapped_len = (int)len;
}

static bool
autoforwarding_enabled()
{
	char *text;
	int len;
	struct stat st;
	bool on;
	map_file_as_string(conf_file, &text, &len, &st);
	// No call failed here, so there is no system error text to give: the
	// reason is said instead.
	if (!read_delegation_switch(text, st.st_size, &on))
		errx(1,
		     "Failed to verify whether autoforwarding of Upstart services is enabled: "
		     "%s has no %s before its end or a zero byte",
		     conf_file, delegation_key);
	munmap(text, (size_t)len);
	return on;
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
exec_guest_tool(req_t kind, int argc, char **argv)
{
	const request_kind_t &k = request_kinds[kind];
	const char *name = k.guest.name;
	drop_privilege();
	drop_loader_settings();

	// The tool's own file: the script of an interpreted one.
	const char *executable = k.guest.executable, *script = k.guest.script;
	if (k.guest.divertible && script != NULL)
		script = guest_tool_file(script, name);
	else if (k.guest.divertible)
		executable = guest_tool_file(executable, name);

	char **guest_argv = argv;
	if (k.guest.interpreter != NULL) {
		size_t args = argc > 1 ? (size_t)argc - 1 : 0;
		guest_argv = static_cast<char **>(malloc((args + 3) * sizeof *guest_argv));
		if (guest_argv == NULL)
			err(1, "Failed to allocate memory");
		guest_argv[0] = const_cast<char *>(k.guest.interpreter);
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
	err(1, "Failed to invoke guest %s", name);
}

// Runs the guest's own tool for the request and yields its exit code.
static int
run_guest_tool(req_t kind, int argc, char **argv)
{
	pid_t pid = fork();
	if (pid == -1)
		err(1, "Failed to fork");
	if (pid == 0)
		exec_guest_tool(kind, argc, argv);

	int status = 0;
	if (wait_for(pid, &status) == -1)
		err(1, "Failed to wait for guest %s", request_kinds[kind].guest.name);
	// The wait succeeded, so the reason is the signal, not errno.
	if (!WIFEXITED(status))
		errx(1, "Guest %s terminated abnormally: %s", request_kinds[kind].guest.name,
		     strsignal(WTERMSIG(status)));
	return WEXITSTATUS(status);
}

// Ends the request unless the file open at fd, named path in the message,
// is of the type and root's alone; returns its link count. The descriptor
// is what is checked, so that no second lookup can find something else.
static nlink_t
check_trusted(int fd, const char *path, mode_t type)
{
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1)
		err(1, "refusing to act as root: %s cannot be examined", path);
	const char *why = distrust(&st, type);
	if (why != NULL)
		errx(1, "refusing to act as root: %s %s", path, why);
	return st.st_nlink;
}

// The executable that the image was found from must be root's one and
// only name of that file: a hard link of it elsewhere, in a tree of the
// caller's, would make that tree the image whose programs run as root.
static void
check_trusted_executable()
{
	static char path[PATH_BUF_SIZE] = "/proc/self/exe"; // the name for messages
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n > 0)
		path[n] = '\0';
	int fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);
	nlink_t links = check_trusted(fd, path, S_IFREG);
	if (links != 1)
		errx(1, "refusing to act as root: %s has %ju links", path, (uintmax_t)links);
	close(fd);
}

// Every directory from "/" down to the integration directory must be
// root's alone, or someone else could put the programs there that run as
// root.
static void
check_trusted_directories()
{
	// Static, as the front end's other path buffers: a caller may have
	// started it with a stack of a few KiB.
	static char path[PATH_BUF_SIZE + sizeof integration_dir];
	snprintf(path, sizeof path, "%s%s", path_prefix, integration_dir);
	int dir = open_trusted_path_or_exit(path, S_IFDIR, "refusing to act as root");
	close(dir);
}

// For a caller who is not root, the converter or cleaner about to run:
// opened to be started from this very descriptor, after it was found to be
// root's alone. -1, with errno set, when there is none to open; that run
// then fails as one of a program that cannot be executed.
static int
open_trusted_program()
{
	int fd = open(program_path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd != -1)
		check_trusted(fd, program_path, S_IFREG);
	return fd;
}

// Replaces the process with a host-side program, in the host's
// environment: from the descriptor program (a converter or cleaner checked
// for a caller who is not root) when there is one, else from path. For a
// caller who is not root it starts in a clean state. Returns only when
// that failed, with errno set.
static void
exec_host_program(int program, const char *path, char *const argv[])
{
	if (raised_for_caller && !clean_process_state())
		return;
	use_host_environment();
	if (program == -1) {
		execv(path, argv);
		return;
	}
	fexecve(program, argv, environ);
	// A script cannot be started from a descriptor that closes on exec:
	// its interpreter would find nothing to read.
	if (errno == ENOENT)
		errno = ENOEXEC;
}

// The converters log, opened as root: a link, a FIFO or a device in its
// place is refused (O_NONBLOCK, so that a FIFO cannot hold the request up
// before it is seen to be one). A log made for a caller who is not root is
// in root's group, not the caller's, whose members could read later
// entries otherwise. -1 when it cannot be opened.
static int
open_converters_log()
{
	const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	int fd = open(log_path, flags | O_CREAT | O_EXCL, 0640);
	bool made = fd != -1;
	if (!made && errno == EEXIST)
		fd = open(log_path, flags);
	if (fd == -1)
		return -1;
	struct stat st;
	// The converter gets an ordinary descriptor, without O_NONBLOCK.
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) ||
	    (made && raised_for_caller && fchown(fd, (uid_t)-1, 0) == -1) ||
	    fcntl(fd, F_SETFL, O_APPEND) == -1) {
		close(fd);
		return -1;
	}
	return fd;
}

// Sends the descriptor's output to standard output and standard error.
static void
redirect_output(int fd)
{
	for (int target = 1; target <= 2; target++) {
		if (fd == target)
			fcntl(fd, F_SETFD, 0); // already there; keep it across the exec
		else
			dup3(fd, target, 0);
	}
}

// A converter or cleaner that a signal ended says nothing itself: the
// log says it for it.
static void
log_signal_end(int log, const char *name, int signal)
{
	dprintf(log, "%s: %s ended by signal %d (%s)\n", program_invocation_short_name, name,
	        signal, strsignal(signal));
}

// warn in a child that did not get to run its program: the caller may
// have left it a stack of a few KiB, which an unbuffered stderr would
// overrun (the C library formats into an 8 KiB buffer on the stack for
// it), so the message goes through a static buffer.
static void
warn_in_child(const char *what, const char *name)
{
	static char buf[BUFSIZ];
	setvbuf(stderr, buf, _IOFBF, sizeof buf);
	warn("%s%s", what, name);
	fflush(stderr);
}

// Runs a host-side program for the request as a child, its output
// appended to the converters log, and waits for it. How it ends does not
// matter to the request: a signal's end is logged, and a program that
// could not be started is told in the log (for a caller raised to root)
// and, with failure given, on the front end's standard error. program is
// the descriptor to start it from, or -1 to start it from path; checked
// says whether a program of the integration directory may start at all
// (it was found, and root's alone, for a caller raised to root), with
// check_errno the reason when not.
static void
run_logged(const char *path, char *const argv[], int program, bool checked, int check_errno,
           const char *failure)
{
	// Only root writes the log; anyone else's program output is dropped.
	int fd = geteuid() == 0 ? open_converters_log() : open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		errx(1, "Failed to open log file");

	pid_t pid = fork();
	if (pid == 0) {
		int front_err = failure != NULL ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
		redirect_output(fd);
		if (checked)
			exec_host_program(program, path, argv);
		else
			errno = check_errno;
		// Root's log says why a program run for a caller did not start.
		if (raised_for_caller)
			warn_in_child("Failed to run ", argv[0]);
		if (front_err != -1 && dup2(front_err, 2) == 2)
			warn_in_child("", failure);
		_exit(1);
	}
	int status;
	if (pid != -1 && wait_for(pid, &status) == pid && WIFSIGNALED(status))
		log_signal_end(fd, argv[0], WTERMSIG(status));
	close(fd);
}

// Runs the converter or cleaner composed in program_path for the service,
// as a child that the request waits for (see run_logged).
static void
run_definition_program(const char *program_name, const char *service_name, const char *failure)
{
	int program = raised_for_caller ? open_trusted_program() : -1;
	int program_errno = errno;
	char *argv[] = {const_cast<char *>(program_name), const_cast<char *>(service_name), NULL};
	run_logged(program_path, argv, program, !raised_for_caller || program != -1, program_errno,
	           failure);
	if (program != -1)
		close(program);
}

static void
convert_service(const char *converter_name, const char *service_name)
{
	// A failed check prints its text as written here, spaces and all.
	// clang-format off
	check(4096 >= path_prefix_len + strlen( integration_dir) + strlen( converter_name) + 1);
	bool joined = join_path(program_path, path_prefix, integration_dir, converter_name);
	check(4096 >= path_prefix_len + strlen( log_file_name) + 1);
	join_path(log_path, path_prefix, log_file_name);
	// clang-format on
	// The first check above bounds the program's path: it was joined whole.
	check(joined);
	run_definition_program(converter_name, service_name, NULL);
}

static void
remove_definition(const init_system &sys, const char *service_name)
{
	static char failure[64];
	snprintf(failure, sizeof failure, "Failed to remove %s %s", sys.name, sys.definition);
	if (!join_path(program_path, path_prefix, integration_dir, sys.cleaner))
		errx(1, "The path of %s in %s%s does not fit in %d bytes", sys.cleaner, path_prefix,
		     integration_dir, PATH_BUF_SIZE);
	check(join_path(log_path, path_prefix, log_file_name));
	run_definition_program(sys.cleaner, service_name, failure);
}

// Stops the service's unit that the host's systemd runs for the guest,
// when the host runs systemd.
static void
stop_host_unit(const init_system &sys, const char *service_name)
{
	static char unit[PATH_BUF_SIZE];
	struct stat st;
	if (lstat("/run/systemd/system", &st) == -1 || !S_ISDIR(st.st_mode) ||
	    !definition_file_name(sys, service_name, unit, sizeof unit))
		return;
	static char systemctl[] = "/bin/systemctl";
	char *argv[] = {const_cast<char *>("systemctl"), const_cast<char *>("stop"),
	                const_cast<char *>("--quiet"), unit, NULL};
	check(join_path(log_path, path_prefix, log_file_name));
	run_logged(systemctl, argv, -1, true, 0, "Failed to stop the host's unit");
}

// Raises the process to root where it may, to act on the host's init
// definitions; a caller without that right goes on as itself.
static void
raise_identity()
{
	invoker_uid = getuid();
	if (invoker_uid == (uid_t)-1)
		err(1, "Failed to save invoker UID");
	invoker_gid = getgid();
	if (invoker_gid == (gid_t)-1)
		err(1, "Failed to save invoker GID");
	if (setuid(0) == 0)
		raised_for_caller = invoker_uid != 0;
	else if (geteuid() == 0)
		err(1, "Failed to set UID to 0");
	// Before anything runs as root for someone else: the place that the
	// programs to run are chosen from must be root's alone.
	if (raised_for_caller) {
		check_trusted_executable();
		check_trusted_directories();
	}
}

static void
restore_identity()
{
	// The user ID first, so that root is given up before anything else
	// can fail. Only the user ID was raised: the group ID is still the
	// caller's real one, which setgid sets without privilege, so this
	// order loses nothing that the group's call would need.
	if (setuid(invoker_uid) == -1)
		err(1, "Failed to restore UID");
	if (setgid(invoker_gid) == -1)
		err(1, "Failed to restore GID");
	invoker_uid = (uid_t)-1;
	invoker_gid = (gid_t)-1;
}

[[noreturn]] static void forward_upstart_request(req_t kind, char **argv);

// The kind of the request this process handles, for the road's steps.
static req_t request_kind;

static void
run_guest_tool_first(int argc, char **argv)
{
	run_guest_tool(request_kind, argc, argv);
}

static void
forward_request(char **argv)
{
	forward_upstart_request(request_kind, argv);
}

static bool
file_exists(const char *path)
{
	return access(path, F_OK) == 0;
}

static bool
read_host_definition(const char *path, time_t *changed)
{
	char *text;
	int len;
	struct stat host;
	map_file_as_string(path, &text, &len, &host);
	bool wrapped = strstr(text, wrap_marker) != NULL;
	*changed = host.st_ctime;
	munmap(text, (size_t)len);
	return wrapped;
}

static time_t
modification_time(const char *path)
{
	struct stat guest;
	if (stat(path, &guest) == -1)
		err(1, "Failed to stat file %s", path);
	return guest.st_mtime;
}

[[noreturn]] static void
refuse_host_service(const char *name)
{
	errx(1,
	     "You are trying to invoke service *%s* of the host system from the guest "
	     "one.\nThis action is prohibited; please refer to the user guide for more "
	     "details.",
	     name);
}

static void
warn_both_sides(const char *name)
{
	warnx("The service *%s* exists both in host and guest systems.\nThis configuration "
	      "is not supported; please refer to the user guide for more details.",
	      name);
}

static void
convert_definition(const init_system &sys, const char *name)
{
	convert_service(sys.converter, name);
}

static const road_ops_t real_road = {
    run_guest_tool_first, forward_request,      raise_identity,    restore_identity,
    file_exists,          read_host_definition, modification_time, refuse_host_service,
    warn_both_sides,      convert_definition,   remove_definition, stop_host_unit,
};

// With delegation on: bring the host's definitions of the named service in
// step with the guest's, then hand the request to the host's tool. Every
// other end of the road ends the process in its step.
static int
delegate_request(req_t kind, int argc, char **argv)
{
	request_kind = kind;
	road_end_t end =
	    follow_delegated_road(real_road, request_kinds[kind].road, path_prefix, argc, argv);
	check(end == ROAD_GUEST_TOOL_ANSWERED);
	return 0;
}

int
process_upstart_request(req_t kind, int argc, char **argv)
{
	check((unsigned)kind < sizeof request_kinds / sizeof *request_kinds);
	export_environment();
	find_out_path_prefix();
	if (autoforwarding_enabled())
		return delegate_request(kind, argc, argv);
	// A kind without a guest tool of its own is only ever delegated.
	bool has_guest_tool = request_kinds[kind].guest.executable != NULL;
	check(has_guest_tool);
	return run_guest_tool(kind, argc, argv);
}

// The host's tool takes over the request, with the caller's identity, in
// the host's environment and with argv as the front end received it.
[[noreturn]] static void
forward_upstart_request(req_t kind, char **argv)
{
	drop_privilege();
	use_host_environment();
	execv(request_kinds[kind].host_tool, argv);
	err(1, "Failed to forward Upstart request");
}
