// The route's daemon against callers who do not play fair: connections
// made directly to the image's socket, as any guest user can, that send
// their request slowly or never, that come many at once, that send other
// descriptors than their header announces or a working directory their
// user may not enter, and that change the front end while their request
// comes; and the real guest-side program, which ends at once when it is
// interrupted while it still waits for a session.
#include "route_root.h"
#include "route_wire.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const uid_t nobody = 65534;
const int bound_ms = 20000;
// As the daemon's page says: the sessions it serves, and those of one user.
const int sessions_max = 64, user_sessions_max = 8;

// The recorder as the front end of service, and the daemon running.
struct Callers : RouteRoot {
	Callers() : RouteRoot(false)
	{
		sandbox::put_recorder(root, integration + "service");
		start_daemon();
	}
	size_t runs() const
	{
		return sandbox::records(root, integration + "service").size();
	}
};

// A connection to the daemon of r, made by a process of uid (group uid, no
// others), so that the kernel records that user as the caller; the test
// process then speaks through it.
int
connect_as(const RouteRoot &r, uid_t uid)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
		return -1;
	std::string dir = sandbox::host_path(r.root, image + "/.korvane");
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
		    setresuid(uid, uid, uid) != 0)
			_exit(1);
		int d = open(dir.c_str(), O_PATH | O_DIRECTORY);
		int conn = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/route.sock", d);
		if (d == -1 || conn == -1 ||
		    connect(conn, (struct sockaddr *)&addr, sizeof addr) != 0)
			_exit(1);
		char byte = 0;
		struct iovec iov = {&byte, 1};
		union {
			char buf[CMSG_SPACE(sizeof(int))];
			struct cmsghdr align;
		} control = {};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control.buf;
		msg.msg_controllen = sizeof control.buf;
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &conn, sizeof conn);
		_exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 1);
	}
	close(pair[1]);
	int conn = -1;
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} control;
	char byte;
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&msg) != nullptr)
		memcpy(&conn, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof conn);
	close(pair[0]);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_NE(conn, -1) << "cannot connect as uid " << uid;
	return conn;
}

// A request of service with these strings (argv[0] and one argument).
route_request_t
header(uint32_t fd_mask, const std::string &strings, uint32_t argc = 2)
{
	route_request_t h = {};
	h.magic = ROUTE_MAGIC;
	h.tool = ROUTE_SERVICE;
	h.umask = 022;
	h.fd_mask = fd_mask;
	h.argc = argc;
	h.strings_len = (uint32_t)strings.size();
	return h;
}

// The header and as much of the strings as given, with these descriptors.
void
send_request(int conn, const route_request_t &h, const std::string &strings,
             const std::vector<int> &fds)
{
	std::string bytes((const char *)&h, sizeof h);
	bytes += strings;
	struct iovec iov = {bytes.data(), bytes.size()};
	union {
		char buf[CMSG_SPACE(sizeof(int) * 8)];
		struct cmsghdr align;
	} control = {};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (!fds.empty()) {
		msg.msg_control = control.buf;
		msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
		memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
	}
	ASSERT_EQ(sendmsg(conn, &msg, MSG_NOSIGNAL), (ssize_t)bytes.size()) << strerror(errno);
}

// The daemon's messages on conn until it closed it, each waited for with
// a bound.
std::vector<route_message_t>
messages(int conn, int timeout_ms = bound_ms)
{
	std::vector<route_message_t> all;
	route_message_t m;
	struct pollfd p = {conn, POLLIN, 0};
	while (poll(&p, 1, timeout_ms) == 1 && recv(conn, &m, sizeof m, MSG_WAITALL) == sizeof m)
		all.push_back(m);
	return all;
}

// The last of them; kind 0 when none came.
route_message_t
answer(int conn, int timeout_ms = bound_ms)
{
	std::vector<route_message_t> all = messages(conn, timeout_ms);
	return all.empty() ? route_message_t{0, 0} : all.back();
}

// Nothing came on conn: the daemon still holds its session, unanswered.
bool
quiet(int conn)
{
	struct pollfd p = {conn, POLLIN, 0};
	return poll(&p, 1, 0) == 0;
}

struct Pipe {
	int r = -1, w = -1;
	Pipe()
	{
		int p[2];
		if (pipe2(p, O_CLOEXEC) == 0) {
			r = p[0];
			w = p[1];
		}
	}
	~Pipe()
	{
		close(r);
		close(w);
	}
	std::string drain() const
	{
		std::string got;
		char buf[512];
		struct pollfd p = {r, POLLIN, 0};
		ssize_t n;
		while (poll(&p, 1, 0) == 1 && (n = read(r, buf, sizeof buf)) > 0)
			got.append(buf, (size_t)n);
		return got;
	}
};

void
close_all(std::vector<int> &fds)
{
	for (int fd : fds)
		close(fd);
	fds.clear();
}

// A request must come whole within the bound from its connection: a caller
// that sends a byte now and then, each well within the bound, is refused
// all the same once the bound has passed since it connected.
TEST(RouteCallers, ARequestThatTricklesInIsRefusedWithinTheBoundOfItsConnection)
{
	REQUIRE_SANDBOX();
	Callers r;
	std::string strings(64, 'x'); // never sent whole
	Pipe err;
	int conn = connect_as(r, nobody);
	send_request(conn, header(ROUTE_FD_STDERR, strings), "", {err.w});
	route_message_t m = {0, 0};
	struct pollfd p = {conn, POLLIN, 0};
	// A byte each second, for longer than three times the daemon's bound.
	for (size_t sent = 0; sent < 32 && m.kind == 0; sent++) {
		ASSERT_EQ(send(conn, "x", 1, MSG_NOSIGNAL), 1) << "after " << sent << " bytes";
		if (poll(&p, 1, 1000) == 1)
			m = answer(conn);
	}
	EXPECT_EQ(m.kind, (uint32_t)ROUTE_EXITED) << "no answer: the request is held";
	EXPECT_EQ(m.value, 1u);
	EXPECT_EQ(err.drain(), "svcbridge-routed: the request did not come whole in time\n");
	EXPECT_EQ(r.runs(), 0u);
	close(conn);
}

// One user who opens connections without end gets no more than its share:
// the daemon answers the connections over it at once, serves another
// user's request while it holds that user's share, and refuses the same
// user's next request through the route with a message.
TEST(RouteCallers, OneUserCannotHoldTheRouteForAnother)
{
	REQUIRE_SANDBOX();
	Callers r;
	std::vector<int> conns;
	// As the guest's nobody, whom the host sees as that ID of the image's
	// range, and whom the guest's request below runs as.
	for (int i = 0; i < sessions_max; i++)
		conns.push_back(connect_as(r, guest_first + nobody));
	// The daemon takes connections in the order they came: the first
	// ones are that user's share.
	std::vector<int> held(conns.begin(), conns.begin() + user_sessions_max);
	for (size_t i = user_sessions_max; i < conns.size(); i++) {
		route_message_t m = answer(conns[i]);
		EXPECT_EQ(m.kind, (uint32_t)ROUTE_BUSY) << "connection " << i;
		EXPECT_EQ(m.value, (uint32_t)user_sessions_max) << "connection " << i;
	}

	sandbox::Result root = r.guest("service x");
	EXPECT_EQ(root.code(), 0) << root.err;
	EXPECT_EQ(r.runs(), 1u);

	sandbox::Result same_user = r.guest("exec setpriv --reuid=65534 --regid=65534 "
	                                    "--clear-groups service y");
	EXPECT_EQ(same_user.code(), 1);
	EXPECT_EQ(same_user.err,
	          "service: not passed to the host: this user already has 8 requests running "
	          "through the host's service route, the most it serves for one user; try "
	          "again once one has ended\n");
	EXPECT_EQ(r.runs(), 1u);

	// All of it while the daemon still held the first user's share.
	for (int conn : held)
		EXPECT_TRUE(quiet(conn)) << "a held session was answered before the others ran";
	close_all(conns);
}

// The daemon of r serves no request: every session it forked has ended.
bool
no_sessions(const RouteRoot &r)
{
	std::string pid = std::to_string(r.daemon.pid);
	return sandbox::slurp("", "/proc/" + pid + "/task/" + pid + "/children").empty();
}

// Whether the guest-side program of pid waits on its signal descriptor:
// a signal now is one it has taken over.
bool
takes_signals(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo/";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return false;
	bool found = false;
	for (struct dirent *e; !found && (e = readdir(d)) != nullptr;)
		found = sandbox::slurp("", dir + e->d_name).find("sigmask:") != std::string::npos;
	closedir(d);
	return found;
}

// A caller that waits behind a daemon full of other users' sessions ends
// at once on the signals that interrupt a program, by that signal, as the
// shell reports (128 + N); the daemon drops the request it then finds
// abandoned rather than run it.
TEST(RouteCallers, ACallerWaitingForASessionEndsAtOnceOnItsSignal)
{
	REQUIRE_SANDBOX();
	Callers r;
	int dropped = 0;
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		sandbox::Child none;
		ASSERT_TRUE(sandbox::wait_until(
		    none, [&] { return no_sessions(r); }, bound_ms));
		// Eight users, each with as many sessions as one may have.
		std::vector<int> holders;
		for (int i = 0; i < sessions_max; i++)
			holders.push_back(connect_as(
			    r, i < user_sessions_max ? nobody : 1000 + i / user_sessions_max));
		sandbox::Options opts;
		opts.pivot_root = true;
		sandbox::Child caller = sandbox::start(
		    r.root, {wrapper, image + "/usr/local/sbin/service", "service", "x"},
		    {guest_path_env}, opts);
		ASSERT_TRUE(sandbox::wait_until(
		    caller, [&] { return takes_signals(caller.pid); }, bound_ms))
		    << caller.err;
		kill(caller.pid, sig);
		// Its end, not that of its output: the descriptors of its standard
		// streams travel with its request, which waits in the daemon's
		// queue until the daemon has room and drops it.
		ASSERT_TRUE(sandbox::wait_until(
		    caller,
		    [&] {
			    int status;
			    if (!caller.exited &&
			        waitpid(caller.pid, &status, WNOHANG) == caller.pid) {
				    caller.status = status;
				    caller.exited = true;
			    }
			    return caller.exited;
		    },
		    bound_ms))
		    << strsignal(sig);
		EXPECT_TRUE(WIFSIGNALED(caller.status) && WTERMSIG(caller.status) == sig)
		    << strsignal(sig) << ": status " << caller.status << "\n"
		    << caller.err;
		int still_held = 0;
		for (int conn : holders)
			still_held += quiet(conn);
		EXPECT_EQ(still_held, sessions_max)
		    << strsignal(sig) << ": the caller ended only once the daemon had room";

		// Room again: the daemon takes up the abandoned request and drops it.
		close_all(holders);
		sandbox::finish(caller, bound_ms);
		dropped++;
		EXPECT_TRUE(sandbox::wait_until(
		    r.daemon,
		    [&] {
			    int n = 0;
			    for (size_t at = 0; (at = r.daemon.err.find("dropped: the caller went "
			                                                "away before it started",
			                                                at)) != std::string::npos;
			         at++)
				    n++;
			    return n == dropped;
		    },
		    bound_ms))
		    << strsignal(sig) << "\n"
		    << r.daemon.err;
		EXPECT_EQ(r.runs(), 0u) << strsignal(sig);
	}
}

// The descriptors travel with the header, and the header says which slots
// they fill: a fifth, or fewer than announced, would put one where another
// belongs (a caller's file as the working directory, say). Such a request
// is refused and nothing runs; the daemon goes on serving.
TEST(RouteCallers, DescriptorsOtherThanAnnouncedAreRefused)
{
	REQUIRE_SANDBOX();
	Callers r;
	Pipe in, out, err, extra;
	int cwd = open(sandbox::host_path(r.root, "/tmp").c_str(), O_PATH | O_DIRECTORY);
	const uint32_t all = ROUTE_FD_STDIN | ROUTE_FD_STDOUT | ROUTE_FD_STDERR | ROUTE_FD_CWD;
	struct Case {
		const char *what;
		uint32_t fd_mask;
		std::vector<int> fds;
		uint32_t code; // the answer: 0 served, 1 refused
		size_t runs;   // front ends run so far
	} cases[] = {
	    {"five descriptors for four", all, {in.r, out.w, err.w, cwd, extra.w}, 1, 0},
	    {"three for four", all, {in.r, out.w, err.w}, 1, 0},
	    {"none for four", all, {}, 1, 0},
	    {"one for none", 0, {err.w}, 1, 0},
	    {"four for four", all, {in.r, out.w, err.w, cwd}, 0, 1},
	    {"two for two", ROUTE_FD_STDERR | ROUTE_FD_CWD, {err.w, cwd}, 0, 2},
	    {"none for none", 0, {}, 0, 3},
	};
	const std::string strings("service\0x\0", 10);
	for (const Case &c : cases) {
		int conn = connect_as(r, nobody);
		send_request(conn, header(c.fd_mask, strings), strings, c.fds);
		route_message_t m = answer(conn);
		close(conn);
		EXPECT_EQ(m.kind, (uint32_t)ROUTE_EXITED) << c.what;
		EXPECT_EQ(m.value, c.code) << c.what;
		EXPECT_EQ(r.runs(), c.runs) << c.what;
	}
	close(cwd);
}

// The working directory comes as a descriptor that anyone can open for a
// directory they may not enter (O_PATH needs no permission on it): the
// front end gets it only when its user may enter it, and "/" otherwise.
TEST(RouteCallers, AWorkingDirectoryTheCallerMayNotEnterIsNotTheFrontEnds)
{
	REQUIRE_SANDBOX();
	Callers r;
	sandbox::make_dirs(r.root, "/srv/open");
	sandbox::make_dirs(r.root, "/srv/private");
	chmod(sandbox::host_path(r.root, "/srv/private").c_str(), 0700);
	struct Case {
		std::string dir, front_ends_cwd;
	} cases[] = {{"/srv/open", "/srv/open"}, {"/srv/private", "/"}};
	const std::string strings("service\0x\0", 10);
	Pipe err;
	for (const Case &c : cases) {
		int cwd = open(sandbox::host_path(r.root, c.dir).c_str(), O_PATH | O_DIRECTORY);
		int conn = connect_as(r, nobody);
		send_request(conn, header(ROUTE_FD_STDERR | ROUTE_FD_CWD, strings), strings,
		             {err.w, cwd});
		route_message_t m = answer(conn);
		close(conn);
		close(cwd);
		EXPECT_EQ(m.kind, (uint32_t)ROUTE_EXITED) << c.dir << err.drain();
		std::vector<sandbox::Record> recs =
		    sandbox::records(r.root, integration + "service");
		ASSERT_FALSE(recs.empty()) << c.dir;
		EXPECT_EQ(recs.back().cwd, c.front_ends_cwd) << c.dir;
		EXPECT_EQ(recs.back().ruid, nobody) << c.dir;
	}
}

// From inside the guest's user namespace its root arrives as the first ID
// of the image's range: the front end runs as root for it, as for the
// host's root. A user of the guest arrives as the host ID it is and runs
// as the host's nobody; a host user runs as itself.
TEST(RouteCallers, TheGuestsRootIsTheRangesFirstID)
{
	REQUIRE_SANDBOX();
	Callers r;
	r.put(image + "/.korvane/id-range", "1879113728 65536\n");
	const uid_t first = 1879113728u;
	struct Case {
		uid_t caller, runs_as;
		gid_t group;
	} cases[] = {
	    {first, 0, 0},
	    {first + 1000, nobody, nobody},
	    {nobody, nobody, nobody},
	    {first - 65536, first - 65536, first - 65536}, // another image's root
	};
	const std::string strings("service\0x\0", 10);
	Pipe err;
	for (const Case &c : cases) {
		int conn = connect_as(r, c.caller);
		send_request(conn, header(ROUTE_FD_STDERR, strings), strings, {err.w});
		route_message_t m = answer(conn);
		close(conn);
		EXPECT_EQ(m.kind, (uint32_t)ROUTE_EXITED) << c.caller << err.drain();
		std::vector<sandbox::Record> recs =
		    sandbox::records(r.root, integration + "service");
		ASSERT_FALSE(recs.empty()) << c.caller;
		EXPECT_EQ(recs.back().ruid, c.runs_as) << c.caller;
		EXPECT_EQ(recs.back().euid, c.runs_as) << c.caller;
		EXPECT_EQ(recs.back().rgid, c.group) << c.caller;
	}
}

// An image keeps the guest-side program of the install that put it there
// until it is installed again: the daemon serves its request too, without
// the message that says that the front end started, which it would take
// for nonsense.
TEST(RouteCallers, TheGuestSideProgramOfAnEarlierInstallGetsOnlyTheMessagesItKnows)
{
	REQUIRE_SANDBOX();
	Callers r;
	const std::string strings("service\0x\0", 10);
	struct Case {
		uint32_t magic;
		std::vector<uint32_t> kinds;
	} cases[] = {
	    {ROUTE_MAGIC_V1, {ROUTE_EXITED}},
	    {ROUTE_MAGIC, {ROUTE_STARTED, ROUTE_EXITED}},
	};
	for (const Case &c : cases) {
		route_request_t h = header(0, strings);
		h.magic = c.magic;
		int conn = connect_as(r, nobody);
		send_request(conn, h, strings, {});
		std::vector<uint32_t> kinds;
		for (const route_message_t &m : messages(conn))
			kinds.push_back(m.kind);
		close(conn);
		EXPECT_EQ(kinds, c.kinds) << std::hex << c.magic;
	}
	EXPECT_EQ(r.runs(), 2u);
}

// Whether some process holds the file at path open.
bool
held_open(const std::string &path)
{
	struct stat want;
	if (stat(path.c_str(), &want) != 0)
		return false;
	DIR *procs = opendir("/proc");
	bool found = false;
	for (struct dirent *p; !found && procs != nullptr && (p = readdir(procs)) != nullptr;) {
		if (p->d_name[0] < '1' || p->d_name[0] > '9')
			continue;
		std::string fd_dir = std::string("/proc/") + p->d_name + "/fd/";
		DIR *fds = opendir(fd_dir.c_str());
		for (struct dirent *f; !found && fds != nullptr && (f = readdir(fds)) != nullptr;) {
			struct stat st;
			found = f->d_name[0] != '.' &&
			        stat((fd_dir + f->d_name).c_str(), &st) == 0 &&
			        st.st_dev == want.st_dev && st.st_ino == want.st_ino;
		}
		if (fds != nullptr)
			closedir(fds);
	}
	if (procs != nullptr)
		closedir(procs);
	return found;
}

// What starts is the front end that was checked: one renamed over it
// after the check, while the request's strings still come, does not run.
// (The caller is root, so that the recorder, run from a file that is gone,
// may make its record beside it.)
TEST(RouteCallers, AFrontEndRenamedOverAfterTheCheckDoesNotRun)
{
	REQUIRE_SANDBOX();
	Callers r;
	std::string front_end = sandbox::host_path(r.root, integration + "service");
	r.put(integration + "impostor", "#!/bin/sh\ntouch /tmp/impostor-ran\nexit 42\n", 0755);
	const std::string strings("service\0x\0", 10);
	Pipe err;
	int conn = connect_as(r, 0);
	send_request(conn, header(ROUTE_FD_STDERR, strings), "", {err.w});
	sandbox::Child none;
	ASSERT_TRUE(sandbox::wait_until(
	    none, [&] { return held_open(front_end); }, bound_ms))
	    << "the daemon did not open the front end once it had the header";
	ASSERT_EQ(
	    rename(sandbox::host_path(r.root, integration + "impostor").c_str(), front_end.c_str()),
	    0);
	ASSERT_EQ(send(conn, strings.data(), strings.size(), MSG_NOSIGNAL),
	          (ssize_t)strings.size());
	route_message_t m = answer(conn);
	close(conn);
	EXPECT_EQ(m.kind, (uint32_t)ROUTE_EXITED) << err.drain();
	EXPECT_EQ(m.value, 0u) << "not the front end that was checked\n" << err.drain();
	EXPECT_FALSE(sandbox::exists(r.root, "/tmp/impostor-ran"));
	// The recorder that ran, from its file that is gone, says so by the
	// name of its record.
	EXPECT_EQ(sandbox::records(r.root, integration + "service (deleted)").size(), 1u);
}

} // namespace
