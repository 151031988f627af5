#include "clean_state.h"

#include "bridge.h"
#include "guest_search_path.h"
#include "privilege.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

enum { CLEAN_ENV_MAX = 64 };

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

void
export_environment()
{
	for (size_t i = 0; i < exported_count; i++)
		setenv(exported[i].name, exported[i].value, 1);
}

// Nothing else that the caller put there (a PATH into a folder of its own,
// LD_*, IFS, BASH_ENV, ...) steers a host program outside the image.
void
use_host_environment()
{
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

// Not the caller's group and supplementary groups (files the program makes
// would be the caller's group's), its working directory (a core file or a
// file made there would land in a folder of the caller's choosing), its
// umask (files would be world-writable), its resource limits (the program
// would be cut short or crash half-way), its ignored and blocked signals,
// nor its descriptors. A hard limit that the caller lowered below root's
// own cannot be lifted where root lacks CAP_SYS_RESOURCE.
bool
clean_process_state()
{
	if (!take_root_group() || chdir("/") == -1)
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
