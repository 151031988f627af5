#include "definition_programs.h"

#include "bridge.h"
#include "check.h"
#include "clean_state.h"
#include "privilege.h"
#include "trusted_path.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

static char program_path[PATH_BUF_SIZE];
static char log_path[PATH_BUF_SIZE];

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

void
check_trusted_layout()
{
	check_trusted_executable();
	check_trusted_directories();
}

// For a caller who is not root, the converter or cleaner about to run:
// opened to be started from this very descriptor, after it was found to be
// root's alone. -1, with errno set, when there is none to open; that run
// then fails as one of a program that cannot be executed.
static int
open_trusted_program(const char *path)
{
	int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd != -1)
		check_trusted(fd, path, S_IFREG);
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
	if (raised_for_caller() && !clean_process_state())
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
	    (made && raised_for_caller() && fchown(fd, (uid_t)-1, 0) == -1) ||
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
	check(join_path(log_path, path_prefix, log_file_name));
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
		if (raised_for_caller())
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

void
run_definition_program(const char *path, const char *program_name, const char *service_name,
                       const char *failure)
{
	bool raised = raised_for_caller();
	int program = raised ? open_trusted_program(path) : -1;
	int program_errno = errno;
	char *argv[] = {const_cast<char *>(program_name), const_cast<char *>(service_name), NULL};
	run_logged(path, argv, program, !raised || program != -1, program_errno, failure);
	if (program != -1)
		close(program);
}

void
remove_definition(const init_system &sys, const char *service_name)
{
	static char failure[64];
	snprintf(failure, sizeof failure, "Failed to remove %s %s", sys.name, sys.definition);
	if (!join_path(program_path, path_prefix, integration_dir, sys.cleaner))
		errx(1, "The path of %s in %s%s does not fit in %d bytes", sys.cleaner, path_prefix,
		     integration_dir, PATH_BUF_SIZE);
	run_definition_program(program_path, sys.cleaner, service_name, failure);
}

void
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
	run_logged(systemctl, argv, -1, true, 0, "Failed to stop the host's unit");
}
