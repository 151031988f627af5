// svcbridge-routed IMAGE
//
// The host's end of the route of an image's service requests. It listens
// on the image's socket, IMAGE-ROOT/.korvane/route.sock (handed over by the
// service manager, or bound by itself when started by hand), and serves
// each connection in a process of its own: it takes the request of the
// guest's svcbridge-route, and runs the image's front end of the tool named
// (IMAGE-ROOT/.korvane/upstart-integration/TOOL, nothing else) on the
// host, as the caller's user and groups as the kernel reports them (the
// guest's root, whom the host sees as the first ID of the image's range,
// as root; every other caller as the host user it is), with
// the caller's argument vector, environment, standard streams, working
// directory and umask. Signals the caller passes on go to the front end's
// process group; when the caller goes away, the group gets SIGHUP. The
// caller is told how the front end ended.
//
// The daemon runs as root: it must become any caller. It gives a caller
// nothing it did not have: a set-user-ID front end raises through its own
// bit, after its own checks, as when the caller runs it directly.
//
// No caller can hold the route for the others: a request must come whole
// within REQUEST_TIMEOUT_S of its connection, however its bytes trickle in,
// and one user has at most USER_SESSIONS_MAX requests served at once; a
// connection over that is answered at once, never queued.
#include "die.h"
#include "route_identity.h"
#include "route_wire.h"
#include "trusted_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define USAGE "usage: svcbridge-routed IMAGE"

enum {
	// Requests served at once; more wait in the socket's queue.
	SESSIONS_MAX = 64,
	// Requests of one user served at once. A request may start another of
	// the same user (a maintainer script's invoke-rc.d runs an init script
	// that calls service for a second one) and a user may run a few side
	// by side: 8 leaves room for both. It keeps one user, whatever that
	// user does with its connections, from taking more than an eighth of
	// the sessions: only eight users acting at once fill the daemon, and
	// the others' requests wait in the queue only then.
	USER_SESSIONS_MAX = 8,
	// A caller has this long from its connection to send its request whole.
	REQUEST_TIMEOUT_S = 10,
	GROUPS_MAX = 65536,
	PATH_MAX_ = 4096,
};

// ROUTE_IMAGES_DIR, a name of at most 255 bytes and a slash.
static char image_root[sizeof ROUTE_IMAGES_DIR + 256 + 1];

// The socket the service manager passed (LISTEN_FDS, one descriptor at 3),
// or -1 when it passed none to this process.
static int
passed_socket()
{
	const char *pid = getenv("LISTEN_PID"), *fds = getenv("LISTEN_FDS");
	char *end = nullptr;
	bool ours = pid != nullptr && fds != nullptr && strcmp(fds, "1") == 0 &&
	            strtol(pid, &end, 10) == (long)getpid() && *end == '\0';
	unsetenv("LISTEN_PID");
	unsetenv("LISTEN_FDS");
	unsetenv("LISTEN_FDNAMES");
	if (!ours)
		return -1;
	int listening = 0;
	socklen_t len = sizeof listening;
	if (getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == -1 || !listening)
		errx(1, "the descriptor passed by the service manager is not a listening socket");
	fcntl(3, F_SETFD, FD_CLOEXEC);
	return 3;
}

// Started by hand: the socket is made in the image's .korvane directory,
// which must be root's alone like the integration directory below it (a
// link there could put the socket anywhere). A socket left by an earlier
// run is replaced; anything else of that name is not.
static int
bound_socket()
{
	char dir_path[PATH_MAX_];
	snprintf(dir_path, sizeof dir_path, "%s.korvane/", image_root);
	int dir = open_trusted_path_or_exit(dir_path, S_IFDIR, "refusing to listen for the image");
	struct stat st;
	if (fstatat(dir, "route.sock", &st, AT_SYMLINK_NOFOLLOW) == 0) {
		if (!S_ISSOCK(st.st_mode))
			errx(1, "%s%s is there and is not a socket", image_root,
			     ROUTE_SOCKET_IN_IMAGE);
		unlinkat(dir, "route.sock", 0);
	}
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sock == -1)
		err(1, "cannot make a socket");
	// The directory that was checked, by its descriptor: no second lookup
	// of its path.
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/route.sock", dir);
	// Every user of the guest may ask.
	mode_t old = umask(0111);
	if (bind(sock, (struct sockaddr *)&addr, sizeof addr) == -1)
		err(1, "cannot listen at %s%s", image_root, ROUTE_SOCKET_IN_IMAGE);
	umask(old);
	if (listen(sock, SOMAXCONN) == -1)
		err(1, "cannot listen at %s%s", image_root, ROUTE_SOCKET_IN_IMAGE);
	close(dir);
	return sock;
}

// --- one connection --------------------------------------------------------

struct session_t {
	int conn;
	struct timespec deadline; // for the request to come whole
	struct ucred cred;
	gid_t groups[GROUPS_MAX];
	int ngroups;
	route_request_t req;
	int fds[ROUTE_FD_SLOTS]; // by slot, -1 where none came
	char strings[ROUTE_STRINGS_MAX + 1];
	char *argv[ROUTE_ARGC_MAX + 1];
	char *envp[ROUTE_ENVC_MAX + 1];
	char why[3 * PATH_MAX_ + 64]; // a refusal's text: up to two paths and a reason
	id_range range;               // the image's range of IDs for its guest
	bool has_range;
};
static session_t s;

static void
send_message(uint32_t kind, uint32_t value)
{
	route_message_t m = {kind, value};
	while (send(s.conn, &m, sizeof m, MSG_NOSIGNAL) == -1 && errno == EINTR)
		;
}

// A request that cannot be served: the caller reads why on its standard
// error, when it sent one, and the daemon's log has it too; the caller's
// tool ends with status 1, as a front end's refusal does.
[[noreturn]] static void
refuse(const char *text)
{
	warnx("request of uid %u (pid %d) refused: %s", (unsigned)s.cred.uid, (int)s.cred.pid,
	      text);
	if (s.fds[2] != -1)
		dprintf(s.fds[2], "svcbridge-routed: %s\n", text);
	send_message(ROUTE_EXITED, 1);
	_exit(1);
}

// Who the caller of a connection is: the user, group and groups that the
// kernel recorded when it connected, which the front end is started as and
// the limit of one user's sessions counts by. The one place that says who
// a caller is; false when the kernel cannot tell.
static bool
caller_identity(int conn, struct ucred *cred, gid_t *groups, int *ngroups)
{
	socklen_t len = sizeof *cred;
	if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, cred, &len) == -1)
		return false;
	len = GROUPS_MAX * sizeof(gid_t);
	if (getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == -1)
		return false;
	*ngroups = (int)(len / sizeof(gid_t));
	return true;
}

// Lets the next receive wait only as long as the request's time has still
// to run, so that the bound counts from the connection, not from the last
// byte received; refuses the request once the time is up.
static void
wait_no_longer_than_the_deadline()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long left_us = (s.deadline.tv_sec - now.tv_sec) * 1000000LL +
	                    (s.deadline.tv_nsec - now.tv_nsec) / 1000;
	if (left_us <= 0)
		refuse("the request did not come whole in time");
	struct timeval left = {(time_t)(left_us / 1000000), (suseconds_t)(left_us % 1000000)};
	setsockopt(s.conn, SOL_SOCKET, SO_RCVTIMEO, &left, sizeof left);
}

// The header, and the descriptors that came with it, by slot.
static void
receive_header()
{
	union {
		char buf[CMSG_SPACE(sizeof(int) * ROUTE_FD_SLOTS)];
		struct cmsghdr align;
	} control;
	struct iovec iov = {&s.req, sizeof s.req};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	ssize_t n;
	do
		wait_no_longer_than_the_deadline();
	while ((n = recvmsg(s.conn, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL)) == -1 && errno == EINTR);
	if (n == 0 || (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK))
		_exit(1); // no request at all: nobody to answer
	if (n != (ssize_t)sizeof s.req)
		refuse("the request did not come whole in time");
	int got[ROUTE_FD_SLOTS] = {-1, -1, -1, -1}, ngot = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		for (int i = 0; i < count; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			if (ngot < ROUTE_FD_SLOTS)
				got[ngot++] = fd;
			else
				close(fd);
		}
	}
	// Descriptors go to their slots in order; which slots, the header says.
	const char *fault = route_place_descriptors(s.req.fd_mask, got, ngot,
	                                            (msg.msg_flags & MSG_CTRUNC) != 0, s.fds);
	if (fault != nullptr)
		refuse(fault);
	fault = route_header_fault(&s.req);
	if (fault != nullptr)
		refuse(fault);
}

static void
receive_strings()
{
	size_t have = 0;
	while (have < s.req.strings_len) {
		wait_no_longer_than_the_deadline();
		ssize_t n = recv(s.conn, s.strings + have, s.req.strings_len - have, MSG_WAITALL);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
			refuse("the request did not come whole in time");
		if (n <= 0)
			_exit(1); // the caller is gone
		have += (size_t)n;
	}
	const char *fault = route_split_strings(s.strings, &s.req, s.argv, s.envp);
	if (fault != nullptr)
		refuse(fault);
}

// The front end of the tool, opened after the whole way to it was found to
// be root's alone: the daemon starts it for callers who may be root.
static int
open_front_end()
{
	char path[PATH_MAX_], where[PATH_MAX_];
	snprintf(path, sizeof path, "%s%s/%s", image_root, ROUTE_INTEGRATION_IN_IMAGE,
	         route_tool_names[s.req.tool]);
	const char *why;
	int fd = open_trusted_path(path, S_IFREG, where, sizeof where, &why);
	if (fd == -1 && why != nullptr)
		snprintf(s.why, sizeof s.why, "not starting %s: %s %s", path, where, why);
	else if (fd == -1)
		snprintf(s.why, sizeof s.why, "not starting %s: %s cannot be examined: %s", path,
		         where, strerror(errno));
	if (fd == -1)
		refuse(s.why);
	return fd;
}

// In the child that becomes the front end: the caller's streams at 0 to
// 2 (/dev/null for one it had closed), in a session of its own so that
// its group can be signalled whole.
static void
take_streams()
{
	setsid();
	for (int slot = 0; slot < 3; slot++) {
		int fd = s.fds[slot] != -1 ? s.fds[slot] : open("/dev/null", O_RDWR | O_CLOEXEC);
		if (fd == -1 || dup3(fd, slot, 0) == -1)
			_exit(EXIT_CANNOT_RUN);
		if (fd != slot)
			close(fd);
	}
}

// The image's range of IDs, by which the guest's root is told from its
// users: the callers of an image without one (or with a range file that
// is not root's alone) are who the host sees, and none of them is the
// guest's root unless it is the host's.
static void
read_range()
{
	int root = open(image_root, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	const char *why;
	s.has_range = root != -1 && read_id_range(root, &s.range, &why);
	if (root != -1)
		close(root);
}

// The caller's user and groups, as route_caller_identity() tells them
// from the host's, and nothing of the daemon's: signals at
// their default, none blocked, the caller's umask and working directory
// (the root directory when it sent none or may not enter it).
static void
become_caller()
{
	struct sigaction by_default = {};
	by_default.sa_handler = SIG_DFL;
	for (int sig = 1; sig < NSIG; sig++)
		sigaction(sig, &by_default, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	umask((mode_t)s.req.umask);
	uid_t uid = s.cred.uid;
	gid_t gid = s.cred.gid;
	route_caller_identity(s.has_range ? &s.range : nullptr, &uid, &gid, s.groups,
	                      (size_t)s.ngroups);
	if (!route_take_identity(uid, gid, s.groups, (size_t)s.ngroups)) {
		dprintf(2, "svcbridge-routed: cannot take the caller's identity: %s\n",
		        strerror(errno));
		_exit(EXIT_CANNOT_RUN);
	}
	if ((s.fds[3] == -1 || fchdir(s.fds[3]) == -1) && chdir("/") == -1)
		_exit(EXIT_CANNOT_RUN);
}

[[noreturn]] static void
exec_front_end(int front_end)
{
	take_streams();
	become_caller();
	close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
	syscall(SYS_execveat, front_end, "", s.argv, s.envp, AT_EMPTY_PATH);
	dprintf(2, "svcbridge-routed: cannot start the front end of %s: %s\n",
	        route_tool_names[s.req.tool], strerror(errno));
	_exit(EXIT_CANNOT_RUN);
}

// Waits for the front end, passing on what the caller sends meanwhile;
// then tells the caller how it ended.
[[noreturn]] static void
await_front_end(pid_t pid)
{
	int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
	if (pidfd == -1)
		err(1, "cannot watch the front end");
	struct pollfd p[2] = {{pidfd, POLLIN, 0}, {s.conn, POLLIN, 0}};
	for (;;) {
		if (poll(p, 2, -1) == -1 && errno != EINTR)
			err(1, "cannot wait for the front end");
		if (p[0].revents & POLLIN)
			break;
		if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR)))
			continue;
		route_message_t m;
		ssize_t n = recv(s.conn, &m, sizeof m, MSG_WAITALL);
		int sig = n == (ssize_t)sizeof m && m.kind == ROUTE_SIGNAL &&
		                  route_is_passed_signal(m.value)
		              ? (int)m.value
		              : 0;
		if (n <= 0) {
			// The caller is gone, as with a terminal's hang-up.
			sig = SIGHUP;
			p[1].fd = -1;
		}
		// Before the child made its session, its group is not there yet.
		if (sig != 0 && kill(-pid, sig) == -1)
			kill(pid, sig);
	}
	siginfo_t info = {};
	while (waitid(P_PID, (id_t)pid, &info, WEXITED) == -1 && errno == EINTR)
		;
	if (info.si_code == CLD_EXITED)
		send_message(ROUTE_EXITED, (uint32_t)info.si_status);
	else
		send_message(ROUTE_KILLED, (uint32_t)info.si_status);
	_exit(0);
}

// A caller that ended while its request came (its own signal ended it
// before the request started) has its request dropped, not run.
static void
drop_if_the_caller_is_gone()
{
	struct pollfd p = {s.conn, POLLRDHUP, 0};
	if (poll(&p, 1, 0) == 1 && p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
		warnx("request of uid %u (pid %d) dropped: the caller went away before it "
		      "started",
		      (unsigned)s.cred.uid, (int)s.cred.pid);
		_exit(0);
	}
}

// The front end is found and checked as soon as the header names the tool,
// and what starts later is the file checked then, whatever the path names
// by that time.
[[noreturn]] static void
serve()
{
	receive_header();
	int front_end = open_front_end();
	receive_strings();
	read_range();
	struct timeval none = {0, 0};
	setsockopt(s.conn, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
	drop_if_the_caller_is_gone();
	pid_t pid = fork();
	if (pid == -1)
		refuse("cannot fork for the front end");
	if (pid == 0)
		exec_front_end(front_end);
	if (s.req.magic != ROUTE_MAGIC_V1)
		send_message(ROUTE_STARTED, 0);
	for (int fd : s.fds)
		if (fd != -1)
			close(fd);
	close(front_end);
	await_front_end(pid);
}

// --- the listener ----------------------------------------------------------

static int
take_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	return route_signals_to_fd(&set);
}

// The sessions that run, by process, with their caller's user.
struct running_t {
	pid_t pid;
	uid_t uid;
};
static running_t running[SESSIONS_MAX];
static int sessions;

static int
sessions_of(uid_t uid)
{
	int n = 0;
	for (int i = 0; i < sessions; i++)
		n += running[i].uid == uid;
	return n;
}

// A connection gets a process of its own, with the daemon's signals back
// as they were, unless its caller's user has as many as one user may: that
// caller is told at once, without waiting behind anyone.
static void
start_session(int listener, int sigfd)
{
	int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	if (conn == -1)
		return;
	clock_gettime(CLOCK_MONOTONIC, &s.deadline);
	s.deadline.tv_sec += REQUEST_TIMEOUT_S;
	if (!caller_identity(conn, &s.cred, s.groups, &s.ngroups)) {
		warn("cannot tell who the caller of a request is");
		close(conn);
		return;
	}
	if (sessions_of(s.cred.uid) >= USER_SESSIONS_MAX) {
		warnx("request of uid %u (pid %d) refused: %d of that user's requests run",
		      (unsigned)s.cred.uid, (int)s.cred.pid, USER_SESSIONS_MAX);
		route_message_t m = {ROUTE_BUSY, USER_SESSIONS_MAX};
		send(conn, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
		close(conn);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(listener);
		close(sigfd);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		s.conn = conn;
		s.fds[0] = s.fds[1] = s.fds[2] = s.fds[3] = -1;
		serve();
	}
	if (pid == -1)
		warn("cannot fork for a request");
	else
		running[sessions++] = {pid, s.cred.uid};
	close(conn);
}

static void
end_session(pid_t pid)
{
	for (int i = 0; i < sessions; i++)
		if (running[i].pid == pid) {
			running[i] = running[--sessions];
			return;
		}
}

// Whether the daemon goes on: false once it was told to stop. Requests
// that run then end on their own.
static bool
take_signal(int sigfd)
{
	struct signalfd_siginfo si;
	if (read(sigfd, &si, sizeof si) != (ssize_t)sizeof si)
		return true;
	if (si.ssi_signo != SIGCHLD)
		return false;
	pid_t pid;
	while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
		end_session(pid);
	return true;
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(USAGE, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		printf("svcbridge-routed %s\n", KORVANE_VERSION);
		return 0;
	}
	if (argc != 2)
		usage(USAGE, EXIT_USAGE);
	if (!route_is_image_name(argv[1]))
		errx(2, "%s: not an image name (a directory name in %s)", argv[1],
		     ROUTE_IMAGES_DIR);
	snprintf(image_root, sizeof image_root, "%s%s/", ROUTE_IMAGES_DIR, argv[1]);
	int sigfd = take_signals();
	int listener = passed_socket();
	if (listener == -1)
		listener = bound_socket();
	for (;;) {
		struct pollfd p[2] = {{sigfd, POLLIN, 0},
		                      {sessions < SESSIONS_MAX ? listener : -1, POLLIN, 0}};
		if (poll(p, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			err(1, "cannot wait for requests");
		}
		if (p[0].revents & POLLIN && !take_signal(sigfd))
			return 0;
		if (p[1].revents & POLLIN)
			start_session(listener, sigfd);
	}
}
