#include "upstart_helpers.h"

#include "check.h"
#include "frontend_layout.h"
#include "guest_search_path.h"
#include "init_systems.h"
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
	PATH_BUF_SIZE = 4096,
	WRAPPER_ARGV_SIZE = 256,
	CLEAN_ENV_MAX = 64,
	// The longest terminal or locale value passed on to a root program.
	SETTING_VALUE_MAX = 127,
	// Room for the longest systemd unit base name a request may give.
	UNIT_BASE_SIZE = 1024,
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
static char host_job_path[PATH_BUF_SIZE];
static char guest_job_path[PATH_BUF_SIZE];
static char program_path[PATH_BUF_SIZE];
static char log_path[PATH_BUF_SIZE];

// The caller's identity while the process runs raised; -1 when none is saved.
static uid_t invoker_uid = (uid_t)-1;
static gid_t invoker_gid = (gid_t)-1;
// Set when a caller who is not root was raised to root: the programs run
// for it then must not inherit what the caller put in the environment or
// in its process state, and the layout they are chosen from is checked.
static bool raised_for_caller;

// Everything that sets one kind of request apart, a row a kind in the
// order of req_t.
struct request_kind_t {
	const char *host_tool; // the host's tool, which takes the request over
	// The guest's tool; none (a null executable) for a kind the guest has
	// no tool of. An interpreted tool runs as a script of the guest's
	// interpreter and gets the request's arguments after its script; the
	// others get the request's argv as it came.
	struct {
		const char *executable; // inside the guest
		const char *interpreter, *script;
		const char *name;
	} guest;
	// How the delegated road finds the service name: the verbs of the
	// tool's command line, and where the name stands from its verb.
	const verb_table_t *verbs;
	int name_offset;
	bool upstart_only; // only the Upstart definitions are looked at
	// The guest's tool runs first, and takes the host tool's place for a
	// request that names a service.
	bool guest_tool_first;
};

static const request_kind_t request_kinds[] = {
    {"/sbin/initctl", {"/sbin/initctl", NULL, NULL, "initctl"}, &control_verbs, +1, true, false},
    {"/usr/sbin/invoke-rc.d",
     {"/bin/sh", "sh", "/usr/sbin/invoke-rc.d", "invoke-rc.d"},
     &control_verbs,
     -1,
     false,
     false},
    {"/usr/sbin/update-rc.d",
     {"/usr/bin/perl", "perl", "/usr/sbin/update-rc.d", "update-rc.d"},
     &update_rc_verbs,
     -1,
     false,
     true},
    {"/usr/sbin/service",
     {"/usr/sbin/service", NULL, NULL, "service"},
     &control_verbs,
     -1,
     false,
     false},
    {"/bin/systemctl", {NULL, NULL, NULL, NULL}, &systemctl_verbs, +1, false, false},
};
static_assert(sizeof request_kinds / sizeof *request_kinds == REQ_SYSTEMCTL + 1,
              "a row for every kind of request");

// Joins the parts into a path buffer. Returns false, with nothing written,
// when they do not fit with the terminator.
static bool
join_path(char *buf, const char *a, const char *b, const char *c = "")
{
	if (strlen(a) + strlen(b) + strlen(c) + 1 > PATH_BUF_SIZE)
		return false;
	// The length was checked above; the result is read again only so that
	// the compiler, which cannot see that check, knows nothing was cut.
	return snprintf(buf, PATH_BUF_SIZE, "%s%s%s", a, b, c) < PATH_BUF_SIZE;
}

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

// A terminal or locale setting of the caller's that a root program may
// see: one that names no file (a '/' would point a locale or terminal
// description lookup at the caller's own files) and is of a setting's
// length.
static bool
is_passed_setting(const char *entry)
{
	const char *value;
	if (strncmp(entry, "TERM=", 5) == 0 || strncmp(entry, "LANG=", 5) == 0)
		value = entry + 5;
	else if (strncmp(entry, "LC_", 3) == 0 && (value = strchr(entry, '=')) != NULL)
		value++;
	else
		return false;
	return strchr(value, '/') == NULL &&
	       strnlen(value, SETTING_VALUE_MAX + 1) <= SETTING_VALUE_MAX;
}

// Programs that run as root for someone else get a fixed search path and
// only the caller's terminal and locale settings, so that nothing the
// caller put in the environment (LD_*, IFS, BASH_ENV, ...) steers them.
static void
use_raised_environment()
{
	static char entries[exported_count][exported_entry_size()];
	static char path[] = "PATH=" GUEST_SEARCH_PATH;
	static char *clean[CLEAN_ENV_MAX + 1];
	if (!raised_for_caller)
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

[[noreturn]] static void
exec_guest_tool(req_t kind, int argc, char **argv)
{
	const char *name = request_kinds[kind].guest.name;
	drop_privilege();

	char **guest_argv = argv;
	if (request_kinds[kind].guest.interpreter != NULL) {
		size_t args = argc > 1 ? (size_t)argc - 1 : 0;
		guest_argv = static_cast<char **>(malloc((args + 3) * sizeof *guest_argv));
		if (guest_argv == NULL)
			err(1, "Failed to allocate memory");
		guest_argv[0] = const_cast<char *>(request_kinds[kind].guest.interpreter);
		guest_argv[1] = const_cast<char *>(request_kinds[kind].guest.script);
		memcpy(guest_argv + 2, argv + 1, args * sizeof *guest_argv);
		guest_argv[args + 2] = NULL;
	}

	if (!join_path(guest_executable_path, path_prefix, request_kinds[kind].guest.executable))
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

// Gathers the facts about the service's definition of one init system, the
// host's in the system's directory and the guest's beneath the image root,
// and takes the ownership decision on them.
static ownership_t
definition_ownership(const init_system &sys, const char *job_name)
{
	// The unit of service hwclock.sh is hwclock.service.
	if (sys.rule == UNIT_BASE_NAME && strcspn(job_name, ".") >= UNIT_BASE_SIZE)
		errx(1, "The %s unit base name of service %s does not fit in %d bytes", sys.name,
		     job_name, UNIT_BASE_SIZE);
	static char file[PATH_BUF_SIZE];
	bool made = definition_file_name(sys, job_name, file, sizeof file);
	// A name that makes no unit name has no unit here, nor can the
	// converter make one for it.
	if (!made && sys.rule == UNIT_BASE_NAME)
		return {false, false, CONF_GUEST};
	if (!made || !join_path(host_job_path, sys.dir, "/", file))
		errx(1, "The host job path %s/%s%s does not fit in %d bytes", sys.dir,
		     made ? file : job_name, made ? "" : sys.suffix, PATH_BUF_SIZE);

	ownership_facts_t facts = {};
	facts.host_exists = access(host_job_path, F_OK) == 0;
	if (!join_path(guest_job_path, path_prefix, host_job_path))
		errx(1, "The guest job path %s%s does not fit in %d bytes", path_prefix,
		     host_job_path, PATH_BUF_SIZE);
	facts.guest_exists = access(guest_job_path, F_OK) == 0;

	if (facts.host_exists) {
		char *text;
		int len;
		struct stat host;
		map_file_as_string(host_job_path, &text, &len, &host);
		facts.wrapped = strstr(text, wrap_marker) != NULL;
		facts.host_ctime = host.st_ctime;
		munmap(text, (size_t)len);
	}
	if (ownership_needs_times(facts)) {
		struct stat guest;
		if (stat(guest_job_path, &guest) == -1)
			err(1, "Failed to stat file %s", guest_job_path);
		facts.guest_mtime = guest.st_mtime;
	}
	return decide_ownership(facts);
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

// Replaces the process with the converter or cleaner composed in
// program_path. For a caller who is not root it starts from the checked
// descriptor, in a clean state and environment; for anyone else from its
// path, as the caller's process. Returns only when that failed, with errno
// set.
static void
exec_definition_program(int program, const char *name, const char *service_name)
{
	if (!raised_for_caller) {
		execl(program_path, name, service_name, (char *)NULL);
		return;
	}
	if (!clean_process_state())
		return;
	use_raised_environment();
	char *argv[] = {const_cast<char *>(name), const_cast<char *>(service_name), NULL};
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

// Runs a converter of the integration directory for the service as a
// child, its output appended to the converters log, and waits for it. How
// it ends does not matter to the request.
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

	int program = raised_for_caller ? open_trusted_program() : -1;
	int program_errno = errno;
	// Only root writes the log; anyone else's converter output is dropped.
	int fd = geteuid() == 0 ? open_converters_log() : open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		errx(1, "Failed to open log file");

	pid_t pid = fork();
	if (pid == 0) {
		redirect_output(fd);
		if (!raised_for_caller || program != -1)
			exec_definition_program(program, converter_name, service_name);
		else
			errno = program_errno;
		// Root's log says why a converter run for a caller did not start.
		if (raised_for_caller)
			warn_in_child("Failed to run ", converter_name);
		_exit(1);
	}
	int status;
	if (pid != -1 && wait_for(pid, &status) == pid && WIFSIGNALED(status))
		log_signal_end(fd, converter_name, WTERMSIG(status));
	close(fd);
	if (program != -1)
		close(program);
}

// A cleaner takes the place of the process: the request ends with it.
[[noreturn]] static void
run_cleaner(const char *cleaner_name, const char *service_name, const char *failure)
{
	if (!join_path(program_path, path_prefix, integration_dir, cleaner_name))
		errx(1, "The path of %s in %s%s does not fit in %d bytes", cleaner_name,
		     path_prefix, integration_dir, PATH_BUF_SIZE);
	int program = -1;
	if (raised_for_caller && (program = open_trusted_program()) == -1)
		err(1, "%s", failure);
	// The cleaner keeps the front end's output; the null device is only
	// made sure of.
	if (open("/dev/null", O_WRONLY | O_CLOEXEC) == -1)
		err(1, "Failed to open null device");
	if (!raised_for_caller) {
		exec_definition_program(program, cleaner_name, service_name);
		err(1, "%s", failure);
	}
	// Run as root for a caller, it is waited for, so that root's log can
	// say when a signal ended it; its exit status is the request's, and a
	// signal's end is told as a shell tells it.
	pid_t pid = fork();
	if (pid == -1)
		err(1, "%s", failure);
	if (pid == 0) {
		exec_definition_program(program, cleaner_name, service_name);
		warn_in_child("", failure);
		_exit(1);
	}
	close(program);
	int status;
	if (wait_for(pid, &status) != pid)
		err(1, "%s", failure);
	if (!WIFSIGNALED(status))
		exit(WEXITSTATUS(status));
	int log = join_path(log_path, path_prefix, log_file_name) ? open_converters_log() : -1;
	if (log != -1) {
		log_signal_end(log, cleaner_name, WTERMSIG(status));
		close(log);
	}
	exit(128 + WTERMSIG(status));
}

[[noreturn]] static void
remove_definition(const init_system &sys, const char *service_name)
{
	static char failure[64];
	snprintf(failure, sizeof failure, "Failed to remove %s %s", sys.name, sys.definition);
	run_cleaner(sys.cleaner, service_name, failure);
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

// A service of the host alone is not the guest's to act on; one on both
// sides is acted on, with a warning.
static void
give_verdict(const char *name, conf_t upstart, conf_t sysv, bool upstart_only)
{
	if (upstart == CONF_HOST && (upstart_only || sysv == CONF_HOST))
		errx(1,
		     "You are trying to invoke service *%s* of the host system from the guest "
		     "one.\nThis action is prohibited; please refer to the user guide for more "
		     "details.",
		     name);
	if (upstart == CONF_BOTH || (!upstart_only && sysv == CONF_BOTH))
		warnx("The service *%s* exists both in host and guest systems.\nThis configuration "
		      "is not supported; please refer to the user guide for more details.",
		      name);
}

[[noreturn]] static void forward_upstart_request(req_t kind, char **argv);

// With delegation on: bring the host's definitions of the named service in
// step with the guest's, then hand the request to the host's tool.
static int
delegate_request(req_t kind, int argc, char **argv)
{
	const request_kind_t &k = request_kinds[kind];
	if (k.guest_tool_first)
		run_guest_tool(kind, argc, argv);

	const char *name = find_service_name(argc, argv, *k.verbs, k.name_offset);
	// A request that names no single file is not one for a service
	// definition: the host's tool gets it untouched.
	if (name == NULL || !is_service_file_name(name))
		forward_upstart_request(kind, argv);

	raise_identity();
	ownership_t owned[INIT_SYSTEM_COUNT];
	for (int i = 0; i < INIT_SYSTEM_COUNT; i++)
		owned[i] = definition_ownership(init_systems[i], name);

	give_verdict(name, owned[INIT_UPSTART].conf, owned[INIT_SYSV].conf, k.upstart_only);
	for (init_system_id id : init_systems_acting_order) {
		// A request of an Upstart-only kind leaves the SysV scripts alone.
		if (k.upstart_only && id == INIT_SYSV)
			continue;
		if (owned[id].needs_conversion)
			convert_service(init_systems[id].converter, name);
		if (owned[id].needs_cleaning)
			remove_definition(init_systems[id], name);
	}
	restore_identity();

	if (k.guest_tool_first)
		return 0;
	forward_upstart_request(kind, argv);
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

// The host's tool takes over the request, with the caller's identity and
// with argv as the front end received it.
[[noreturn]] static void
forward_upstart_request(req_t kind, char **argv)
{
	drop_privilege();
	execv(request_kinds[kind].host_tool, argv);
	err(1, "Failed to forward Upstart request");
}
