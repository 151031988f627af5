// launcher-relayd IMAGE-NAME WATCHED-DIRECTORY
//
// Watches one directory of a guest image, /opt/korvane/images/IMAGE-NAME/
// followed by WATCHED-DIRECTORY, and relays its desktop launchers to the
// host's menu: a launcher closed after writing, moved in, or created there
// as a symbolic link is handed to the image's launcher converter; one
// deleted or moved out is removed from /usr/share/applications. Runs in the
// foreground until SIGTERM or SIGINT, and reports on standard error only.
// Once its watch is in place it tells a service manager that asked
// (NOTIFY_SOCKET), so that what the unit runs once it is ready, the
// catch-up, leaves no gap before the first change the daemon sees. When
// the directory goes, and the watch with it, it ends with a status of its
// own, EXIT_WATCH_GONE: it would relay nothing more and must not look as if
// it did, yet the guest removing the folder is no failure, and its unit
// counts that status as a success.
#include "die.h"
#include "inotify_records.h"
#include "launcher_marker.h"
#include "relay_rule.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#define USAGE "usage: launcher-relayd image-name watched-directory"

// Apart from 1, a watch that could not be set up, so that the unit's
// status tells a daemon that could not be stopped cleanly from one that had
// nothing to watch.
#define EXIT_NO_HANDLER 255
// Apart from both: the watch was set up and is gone with its directory.
#define EXIT_WATCH_GONE 3

#define IMAGES_DIR "/opt/korvane/images/"
#define MENU_DIR "/usr/share/applications/"
#define WATCHED_EVENTS (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE)

static volatile sig_atomic_t stop_requested;
static bool watch_gone;
static int inotify_fd;
static const char *image_name;
static const char *watched_arg;
static char watched_path[4096];
// Put before each record's line: "<7>" when standard error is the
// journal's stream, which reads it as the debug priority, so that the unit
// can keep these lines out of the journal (LogLevelMax=) while a terminal
// and any other reader of standard error get them as they are.
static const char *record_line_prefix = "";

// The stop signals are blocked everywhere but in the wait for events and
// while the records of one read are handled, so that one which comes after
// the main loop has tested the flag still ends the next wait at once.
static sigset_t stops_blocked;
static sigset_t stops_let_through;

static void
on_stop_signal(int)
{
	stop_requested = 1;
}

static void
block_stop_signals(void)
{
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	sigprocmask(SIG_BLOCK, &stops, &stops_let_through);
	// Whatever mask the daemon was started with, a stop must get through.
	sigdelset(&stops_let_through, SIGTERM);
	sigdelset(&stops_let_through, SIGINT);
	sigprocmask(SIG_BLOCK, nullptr, &stops_blocked);
}

static bool
catch_stop_signal(int sig)
{
	struct sigaction sa = {};
	sa.sa_handler = on_stop_signal;
	sigemptyset(&sa.sa_mask);
	// No SA_RESTART: the signal must end a wait, not resume it.
	sa.sa_flags = 0;
	return sigaction(sig, &sa, nullptr) == 0;
}

static void
setup_watch(const char *path)
{
	// Close-on-exec, so that no started program holds the watch.
	inotify_fd = inotify_init1(IN_CLOEXEC);
	if (inotify_fd < 0) {
		perror("Failed to init inotify");
		exit(1);
	}
	if (inotify_add_watch(inotify_fd, path, WATCHED_EVENTS) < 0) {
		perror("Failed to add inotify event");
		exit(1);
	}
}

// The signals that are not at their default in the daemon: those it was
// started with ignored, and the ones it handles or ignores itself. A child
// must start with none of them, since an ignored signal stays ignored
// across exec. A plain list, so that the child only walks it.
static int child_defaults[NSIG];
static int child_default_count;

static void
find_child_defaults(void)
{
	for (int sig = 1; sig < NSIG; sig++) {
		struct sigaction sa;
		bool ignored = sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
		if (ignored || sig == SIGTERM || sig == SIGINT || sig == SIGQUIT)
			child_defaults[child_default_count++] = sig;
	}
}

// Starts the program at path, given in full, with an empty signal mask and
// default dispositions. With vfork rather than posix_spawn, which costs the
// relay rate far more than it may (BENCHMARKS.md); the daemon starts one
// child for every launcher.
static pid_t
start_child(const char *path, char *const argv[])
{
	// Until it execs, the child runs in the daemon's memory: no handler
	// may run there, so every signal waits until the child's dispositions
	// are the defaults. (The dispositions themselves are the child's own.)
	sigset_t all, saved, none;
	sigfillset(&all);
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &all, &saved);
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	// The child makes only async-signal-safe calls on what the parent
	// prepared: it sets its dispositions and mask, as the C library's own
	// posix_spawn does in its child that shares the parent's memory, and
	// execs the path as given, with no search. That is sound on Linux,
	// where the dispositions are the child's own and it never returns
	// from here.
	// NOLINTBEGIN(clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)
	pid_t pid = vfork();
	if (pid == 0) {
		for (int i = 0; i < child_default_count; i++)
			sigaction(child_defaults[i], &dfl, nullptr);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		execve(path, argv, environ);
		_exit(127);
	}
	// NOLINTEND(clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	return pid;
}

// Starts the program at path, as name, with the one argument, without a
// shell, and waits for it the way system() does: SIGINT and SIGQUIT are
// the child's alone meanwhile. A program that cannot be started, and whatever status it ends
// with, are no concern of the daemon.
static void
run_program(const char *path, const char *name, const char *arg)
{
	struct sigaction ignore = {}, saved_int, saved_quit;
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	sigaction(SIGINT, &ignore, &saved_int);
	sigaction(SIGQUIT, &ignore, &saved_quit);

	char *const argv[] = {const_cast<char *>(name), const_cast<char *>(arg), nullptr};
	pid_t pid = start_child(path, argv);
	// A SIGTERM meanwhile only sets the flag; the child is still waited for.
	while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
		;

	sigaction(SIGINT, &saved_int, nullptr);
	sigaction(SIGQUIT, &saved_quit, nullptr);
}

// The program's path and its argument share one working buffer. Neither
// can fill it: the watched directory path, and with it the image name and
// the watched directory argument, is at most 4095 characters, an entry
// name at most 255.
static void
forward(const char *name)
{
	char work[65536];
	int n =
	    snprintf(work, sizeof work, IMAGES_DIR "%s/.korvane/app-launcher-convert", image_name);
	char *arg = work + n + 1;
	snprintf(arg, sizeof work - (size_t)n - 1, "%s/%s", watched_arg, name);
	run_program(work, work, arg);
}

// rm as the search path the daemon was started with finds it, looked up
// once; empty, so that every start fails as the search did, when none is
// there.
static char rm_path[4096];

static void
find_rm(void)
{
	const char *search = getenv("PATH");
	if (search == nullptr)
		search = "/bin:/usr/bin";
	while (*search != '\0') {
		size_t len = strcspn(search, ":");
		char candidate[sizeof rm_path];
		// An empty entry is the working directory.
		int n = len == 0
		            ? snprintf(candidate, sizeof candidate, "rm")
		            : snprintf(candidate, sizeof candidate, "%.*s/rm", (int)len, search);
		if (n > 0 && (size_t)n < sizeof candidate && access(candidate, X_OK) == 0) {
			memcpy(rm_path, candidate, (size_t)n + 1);
			return;
		}
		search += len;
		if (*search == ':')
			search++;
	}
}

// The host's file of that name goes only if it is missing (rm says so) or
// a launcher made for this image: a launcher of the host's own or of
// another image that happens to share the name, or anything that is not a
// regular file, stays.
static bool
host_keeps(const char *name)
{
	int menu = open(MENU_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (menu < 0)
		return false;
	host_launcher_t kind = host_launcher_kind(menu, name, image_name);
	close(menu);
	if (kind == HOST_LAUNCHER_FOREIGN)
		fprintf(stderr, "leaving " MENU_DIR "%s alone: not a launcher made for a guest\n",
		        name);
	else if (kind == HOST_LAUNCHER_OTHER_IMAGE)
		fprintf(stderr,
		        "leaving " MENU_DIR "%s alone: a launcher made for another guest image\n",
		        name);
	return kind == HOST_LAUNCHER_FOREIGN || kind == HOST_LAUNCHER_OTHER_IMAGE;
}

static void
clean_up(const char *name)
{
	if (host_keeps(name))
		return;
	char work[65536];
	snprintf(work, sizeof work, MENU_DIR "%s", name);
	run_program(rm_path, "rm", work);
}

// The type of a new entry of the watched directory, the entry itself and
// not what a link points to; 0 when it cannot be learnt.
static mode_t
new_entry_type(const char *name)
{
	int dir = open(watched_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		fprintf(stderr, "failed to do open(%s, O_DIRECTORY)\n", watched_path);
		return 0;
	}
	struct stat st;
	int rc = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
	close(dir);
	if (rc < 0) {
		fprintf(stderr, "Failed to do stat (%s/%s)\n", watched_path, name);
		return 0;
	}
	return st.st_mode & S_IFMT;
}

// The service manager names the journal's stream in JOURNAL_STREAM as
// DEVICE:INODE; descriptor 2 is that stream only when both match, not when
// the variable was inherited by a process whose standard error went
// elsewhere.
static void
find_journal_stream(void)
{
	const char *stream = getenv("JOURNAL_STREAM");
	struct stat st;
	if (stream == nullptr || fstat(2, &st) != 0)
		return;
	char *end;
	errno = 0;
	unsigned long long dev = strtoull(stream, &end, 10);
	if (end == stream || *end != ':' || errno != 0)
		return;
	const char *ino_text = end + 1;
	unsigned long long ino = strtoull(ino_text, &end, 10);
	if (end == ino_text || *end != '\0' || errno != 0)
		return;
	if (dev == (unsigned long long)st.st_dev && ino == (unsigned long long)st.st_ino)
		record_line_prefix = "<7>";
}

// Standard error is unbuffered: every line is out before the program it
// announces starts.
static void
handle_event(const struct inotify_event *event, const char *name)
{
	fprintf(stderr, "%sinotify : wfd == %d cookie == %d len == %d name == %s mask == %08x\n",
	        record_line_prefix, event->wd, (int)event->cookie, (int)event->len,
	        name ? name : "(null)", event->mask);

	// The kernel's last record of the watch: the directory was deleted or
	// its file system unmounted. What came before it in this read is still
	// handled.
	if (event->mask & IN_IGNORED)
		watch_gone = true;

	switch (classify_record(event->mask, name, new_entry_type)) {
	case RELAY_FORWARD:
		fprintf(stderr, "forwarding launcher %s\n", name);
		forward(name);
		break;
	case RELAY_FORWARD_LINK:
		fprintf(stderr, "forwarding symlink launcher %s\n", name);
		forward(name);
		break;
	case RELAY_CLEAN_UP:
		fprintf(stderr, "cleanup launcher %s\n", name);
		clean_up(name);
		break;
	case RELAY_NOTHING:
		break;
	}
}

// One wait for events, then every record that the read delivers. A stop
// signal gets through while waiting, which ends the wait, and while the
// records are handled, which only sets the flag: all of them are handled.
static void
process_events(void)
{
	alignas(struct inotify_event) char buf[INOTIFY_READ_MAX];
	struct pollfd watch = {inotify_fd, POLLIN, 0};
	if (ppoll(&watch, 1, nullptr, &stops_let_through) < 0) {
		perror("Failed to read from inotify fd");
		return;
	}
	ssize_t n = read(inotify_fd, buf, sizeof buf);
	if (n < 0) {
		perror("Failed to read from inotify fd");
		return;
	}
	sigprocmask(SIG_SETMASK, &stops_let_through, nullptr);
	walk_inotify_records(buf, (size_t)n, handle_event);
	sigprocmask(SIG_SETMASK, &stops_blocked, nullptr);
}

// Tells the service manager that started the daemon, if one asks to be
// told (NOTIFY_SOCKET, a socket path or an abstract name after "@"), that
// the watch is in place. One datagram by hand: no library for it.
static void
tell_service_manager_ready(void)
{
	const char *socket_path = getenv("NOTIFY_SOCKET");
	if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@'))
		return;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	size_t len = strlen(socket_path);
	if (len < 2 || len >= sizeof addr.sun_path) {
		fprintf(stderr, "NOTIFY_SOCKET: not a socket address\n");
		return;
	}
	memcpy(addr.sun_path, socket_path, len);
	if (addr.sun_path[0] == '@')
		addr.sun_path[0] = '\0';
	static const char ready[] = "READY=1";
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || sendto(fd, ready, sizeof ready - 1, MSG_NOSIGNAL,
	                     reinterpret_cast<struct sockaddr *>(&addr),
	                     (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len)) < 0)
		perror("Failed to tell the service manager that the watch is in place");
	if (fd >= 0)
		close(fd);
}

// A first try by hand, --help or --version as the only argument, gets an
// answer. Alone, either word could only have been refused for the missing
// directory.
static void
answer_first_try(int argc, char **argv)
{
	if (argc != 2)
		return;
	if (strcmp(argv[1], "--help") == 0)
		fputs(USAGE
		      "\n"
		      "\n"
		      "Relays the desktop launchers of one directory of a guest image,\n"
		      "/opt/korvane/images/image-name/watched-directory, to the host's menu.\n"
		      "Runs in the foreground until SIGTERM or SIGINT. See launcher-relayd(8).\n",
		      stdout);
	else if (strcmp(argv[1], "--version") == 0)
		fputs("launcher-relayd " KORVANE_VERSION "\n", stdout);
	else
		return;
	if (fflush(stdout) != 0 || ferror(stdout) != 0) {
		perror("Failed to write to standard output");
		exit(1);
	}
	exit(0);
}

int
main(int argc, char **argv)
{
	answer_first_try(argc, argv);
	int arg_n = 1;
	require_arg(arg_n < argc, USAGE);
	image_name = argv[arg_n++];
	require_arg(arg_n < argc, USAGE);
	watched_arg = argv[arg_n++];

	find_child_defaults();
	find_rm();
	find_journal_stream();
	block_stop_signals();
	if (!catch_stop_signal(SIGTERM)) {
		perror("Failed to setup SIGTERM handler");
		exit(EXIT_NO_HANDLER);
	}
	if (!catch_stop_signal(SIGINT)) {
		perror("Failed to setup SIGINT handler");
		exit(EXIT_NO_HANDLER);
	}

	// A path cut to fit could name another directory: refuse it whole.
	if (snprintf(watched_path, sizeof watched_path, IMAGES_DIR "%s/%s", image_name,
	             watched_arg) >= (int)sizeof watched_path) {
		errno = ENAMETOOLONG;
		perror("Failed to compose watched directory path");
		return 1;
	}
	setup_watch(watched_path);
	tell_service_manager_ready();

	// Only what happens from here on counts: launchers already in the
	// directory are left alone (the unit's catch-up sees to them).
	while (!stop_requested && !watch_gone)
		process_events();
	if (watch_gone && !stop_requested) {
		fprintf(stderr,
		        "the watch on %s is gone: the directory was removed or its file "
		        "system unmounted; stopping\n",
		        watched_path);
		return EXIT_WATCH_GONE;
	}
	return 0;
}
