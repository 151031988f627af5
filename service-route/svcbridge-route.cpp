// svcbridge-route: the guest's invoke-rc.d, update-rc.d and service, as the
// guest's search path finds them ahead of its own tools. It hands the
// request to the host's route daemon through the image's socket: the
// argument vector and the environment as they are, the standard streams
// and the working directory as descriptors. The daemon runs the image's
// front end of that tool on the host, as this process's user and groups.
// This program passes on the signals that interrupt it and ends as the
// front end ended; until the front end started, such a signal ends this
// program at once, as it would end any program that waits.
//
// It is a host program that runs inside the guest's root: static, so that
// it needs nothing of the guest's, and of the host's own architecture,
// which the kernel runs natively even in a guest of another one.
#include "die.h"
#include "route_wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define USAGE                                                                                      \
	"usage: svcbridge-route is run as invoke-rc.d, update-rc.d or service, from a link "       \
	"of that name on the guest's search path"

// The signals that interrupt a request: what a terminal and a service
// manager send.
static const int passed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The tool this run stands for: the name of the file that was executed,
// as the caller's exec named it (the link on the search path), not argv[0],
// which a caller may set to anything.
static int
tool_run_as()
{
	// The kernel hands the name over as a value of the auxiliary vector.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	const char *path = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
	if (path == nullptr)
		return -1;
	const char *slash = strrchr(path, '/');
	return route_tool_by_name(slash != nullptr ? slash + 1 : path);
}

// The command that starts the host's end of the route for this image, for
// the message of a route that is not there. The image's name comes from
// its record; an image installed before there was one gets the
// administrator's command that writes it and starts the socket both.
static const char *
fix_for_missing_route(char *buf, size_t size)
{
	char name[256];
	ssize_t n = -1;
	int fd = open(ROUTE_IMAGE_NAME_GUEST_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd != -1) {
		n = read(fd, name, sizeof name - 1);
		close(fd);
	}
	if (n > 0 && name[n - 1] == '\n') {
		name[n - 1] = '\0';
		if (route_is_image_name(name)) {
			snprintf(buf, size, "systemctl enable --now svcbridge-routed@%s.socket",
			         name);
			return buf;
		}
	}
	return "korvane-image install NAME --enable, NAME being this image's folder in "
	       "/opt/korvane/images";
}

static int
connect_to_route(const char *tool)
{
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sock == -1)
		err(1, "cannot make a socket");
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ROUTE_SOCKET_GUEST_PATH);
	if (connect(sock, (struct sockaddr *)&addr, sizeof addr) == -1) {
		int why = errno;
		char fix[400];
		const char *command = fix_for_missing_route(fix, sizeof fix);
		errno = why;
		err(1, "cannot reach the host's service route at %s for %s (on the host: %s)",
		    ROUTE_SOCKET_GUEST_PATH, tool, command);
	}
	return sock;
}

// The request's strings, laid end to end as they travel.
static char strings[ROUTE_STRINGS_MAX];

// Appends the entries of vec to strings at *len; false when they do not
// fit.
static bool
lay_strings(char **vec, uint32_t *count, size_t *len)
{
	for (*count = 0; *vec != nullptr; vec++, (*count)++) {
		size_t n = strlen(*vec) + 1;
		if (n > sizeof strings - *len || *count == ROUTE_ARGC_MAX)
			return false;
		memcpy(strings + *len, *vec, n);
		*len += n;
	}
	return true;
}

static bool
send_all(int sock, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = send(sock, data, len, MSG_NOSIGNAL);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		len -= (size_t)n;
	}
	return true;
}

// The header and the strings in one message, with the descriptors that
// this process has of the three standard streams and its working
// directory (a closed one is left out); what the socket did not take at
// once follows. One message, so that the daemon is woken once.
static bool
send_message(int sock, route_request_t *req)
{
	int fds[ROUTE_FD_SLOTS], n = 0;
	for (int slot = 0; slot < 3; slot++)
		if (fcntl(slot, F_GETFD) != -1) {
			fds[n++] = slot;
			req->fd_mask |= 1u << slot;
		}
	int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (cwd != -1) {
		fds[n++] = cwd;
		req->fd_mask |= ROUTE_FD_CWD;
	}
	struct iovec iov[2] = {{req, sizeof *req}, {strings, req->strings_len}};
	union {
		char buf[CMSG_SPACE(sizeof(int) * ROUTE_FD_SLOTS)];
		struct cmsghdr align;
	} control = {};
	struct msghdr msg = {};
	msg.msg_iov = iov;
	msg.msg_iovlen = 2;
	if (n > 0) {
		msg.msg_control = control.buf;
		msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)n);
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)n);
		memcpy(CMSG_DATA(c), fds, sizeof(int) * (size_t)n);
	}
	ssize_t sent;
	while ((sent = sendmsg(sock, &msg, MSG_NOSIGNAL)) == -1 && errno == EINTR)
		;
	if (cwd != -1)
		close(cwd);
	if (sent < (ssize_t)sizeof *req)
		return false;
	size_t strings_sent = (size_t)sent - sizeof *req;
	return send_all(sock, strings + strings_sent, req->strings_len - strings_sent);
}

// The request whole. A daemon that refuses it may close before it read all
// of it; its answer still comes, so a failed send is no failure yet.
static void
send_request(int sock, int tool, char **argv)
{
	route_request_t req = {};
	req.magic = ROUTE_MAGIC;
	req.tool = (uint32_t)tool;
	req.umask = umask(0);
	umask((mode_t)req.umask);
	size_t len = 0;
	if (!lay_strings(argv, &req.argc, &len) || !lay_strings(environ, &req.envc, &len)) {
		errno = E2BIG;
		err(1, "cannot pass the request to the host");
	}
	req.strings_len = (uint32_t)len;
	send_message(sock, &req);
}

// The signals that this process was not told to ignore arrive on a
// descriptor, to be passed on; one it ignores, the request ignores too,
// as it would have had this process become the front end.
static int
catch_passed_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : passed_signals) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaddset(&set, sig);
	}
	return route_signals_to_fd(&set);
}

// Ends this process as the front end ended: with its exit code, or by its
// signal (without a core file of this program's).
[[noreturn]] static void
end_as(const route_message_t *m)
{
	if (m->kind == ROUTE_EXITED)
		exit((int)(m->value & 0xff));
	int sig = (int)m->value;
	if (m->kind != ROUTE_KILLED || sig <= 0 || sig >= NSIG)
		errx(1, "the host's service route answered with nonsense");
	const struct rlimit none = {0, 0};
	setrlimit(RLIMIT_CORE, &none);
	signal(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	kill(getpid(), sig);
	exit(128 + sig);
}

// A signal that interrupts the request goes to the front end once it
// started. Before that, nothing runs that it could reach: the request may
// still wait for a session of the daemon's, so this process ends by the
// signal at once, and the daemon drops the request it finds abandoned.
static void
pass_signal(int sock, int sigfd, bool started)
{
	struct signalfd_siginfo si;
	if (read(sigfd, &si, sizeof si) != (ssize_t)sizeof si)
		return;
	route_message_t m = {started ? ROUTE_SIGNAL : ROUTE_KILLED, si.ssi_signo};
	if (!started) {
		close(sock);
		end_as(&m);
	}
	send_all(sock, (const char *)&m, sizeof m);
}

[[noreturn]] static void
await_end(int sock, int sigfd)
{
	struct pollfd p[2] = {{sock, POLLIN, 0}, {sigfd, POLLIN, 0}};
	bool started = false;
	for (;;) {
		if (poll(p, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			err(1, "cannot wait for the request");
		}
		if (p[1].revents & POLLIN)
			pass_signal(sock, sigfd, started);
		if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			route_message_t m;
			ssize_t n = recv(sock, &m, sizeof m, MSG_WAITALL);
			if (n == -1 && errno == EINTR)
				continue;
			if (n == (ssize_t)sizeof m && m.kind == ROUTE_STARTED) {
				started = true;
				continue;
			}
			if (n == (ssize_t)sizeof m && m.kind == ROUTE_BUSY)
				errx(1,
				     "not passed to the host: this user already has %u requests "
				     "running through the host's service route, the most it serves "
				     "for one user; try again once one has ended",
				     m.value);
			if (n == (ssize_t)sizeof m)
				end_as(&m);
			errx(1, "the host's service route ended before the request did");
		}
	}
}

int
main(int argc, char **argv)
{
	int tool = tool_run_as();
	if (tool < 0) {
		if (argc == 2 && strcmp(argv[1], "--help") == 0)
			usage(USAGE, 0);
		if (argc == 2 && strcmp(argv[1], "--version") == 0) {
			printf("svcbridge-route %s\n", KORVANE_VERSION);
			return 0;
		}
		usage(USAGE, EXIT_USAGE);
	}
	if (argc < 1 || argv[0] == nullptr)
		errx(1, "%s: no argv[0] to pass on", route_tool_names[tool]);
	int sigfd = catch_passed_signals();
	int sock = connect_to_route(route_tool_names[tool]);
	send_request(sock, tool, argv);
	await_end(sock, sigfd);
}
