// The binder of privileged ports, as the translator's root road uses it:
// port-binder-probe starts it, enters a user namespace as its root, hands
// over and tries a table of binds; this test is the peer outside that
// sees the ports bound, and watches the binder itself. Every test runs in a
// network namespace of its own, owned by the host's user namespace as the
// host's network is, so that no port of the machine is touched.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// A network namespace with its loopback up, entered once by the test
// process; the probe inherits it.
std::string
enter_private_network()
{
	static std::string failure = [] {
		if (unshare(CLONE_NEWNET) != 0)
			return sandbox::errtext("unshare(CLONE_NEWNET)");
		int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ifreq ifr = {};
		strcpy(ifr.ifr_name, "lo");
		bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
		ifr.ifr_flags |= IFF_UP;
		up = up && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
		std::string why = up ? "" : sandbox::errtext("bring lo up");
		if (sock >= 0)
			close(sock);
		return why;
	}();
	return failure;
}

struct probe_t {
	pid_t pid = -1;
	int in = -1, out = -1;
	std::string text;
	size_t seen = 0; // of text, the lines already taken
};

std::string
make_open_dir()
{
	char dir[] = "/tmp/port-binder-XXXXXX";
	if (mkdtemp(dir) == nullptr || chmod(dir, 0777) != 0)
		return "";
	return dir;
}

probe_t
start_probe(const char *mode, const std::string &dir)
{
	probe_t p;
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return p;
	std::string path = sandbox::built("port-binder-probe");
	p.pid = fork();
	if (p.pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		execl(path.c_str(), "port-binder-probe", mode, dir.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	p.in = in[1];
	p.out = out[0];
	return p;
}

// The probe's next line, or "" at its end or when the bound passes.
std::string
next_line(probe_t &p, int timeout_ms = 30000)
{
	auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		size_t nl = p.text.find('\n', p.seen);
		if (nl != std::string::npos) {
			std::string line = p.text.substr(p.seen, nl - p.seen);
			p.seen = nl + 1;
			return line;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - clock_type::now());
		pollfd fd = {p.out, POLLIN, 0};
		if (left.count() <= 0 || poll(&fd, 1, (int)left.count()) != 1)
			return "";
		char buf[1024];
		ssize_t n = read(p.out, buf, sizeof buf);
		if (n <= 0)
			return "";
		p.text.append(buf, (size_t)n);
	}
}

int
finish_probe(probe_t &p)
{
	close(p.in);
	while (!next_line(p).empty())
		;
	close(p.out);
	int status = -1;
	pid_t got = -1;
	auto deadline = clock_type::now() + std::chrono::seconds(30);
	while ((got = waitpid(p.pid, &status, WNOHANG)) == 0 && clock_type::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	if (got == 0) {
		kill(p.pid, SIGKILL);
		waitpid(p.pid, &status, 0);
	}
	return status;
}

// "CASE: RESULT" lines, up to the stop line or the end.
std::map<std::string, std::string>
results_until(probe_t &p, const std::string &stop)
{
	std::map<std::string, std::string> got;
	for (std::string line; !(line = next_line(p)).empty() && line != stop;) {
		size_t colon = line.rfind(": ");
		if (colon != std::string::npos)
			got[line.substr(0, colon)] = line.substr(colon + 2);
	}
	return got;
}

// The children of this process other than the probe: the binder, once its
// parent ended and the kernel gave it to this subreaper.
std::vector<pid_t>
adopted_children(pid_t probe)
{
	std::vector<pid_t> found;
	DIR *d = opendir("/proc");
	for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
		pid_t pid = atoi(e->d_name);
		if (pid <= 0 || pid == probe)
			continue;
		std::string stat = sandbox::slurp("/", "/proc/" + std::string(e->d_name) + "/stat");
		size_t close_paren = stat.rfind(')');
		int ppid = 0;
		if (close_paren != std::string::npos &&
		    sscanf(stat.c_str() + close_paren + 1, " %*c %d", &ppid) == 1 &&
		    ppid == getpid())
			found.push_back(pid);
	}
	if (d != nullptr)
		closedir(d);
	return found;
}

std::string
status_field(pid_t pid, const std::string &name)
{
	std::string text = sandbox::slurp("/", "/proc/" + std::to_string(pid) + "/status");
	size_t at = text.find("\n" + name + ":\t");
	if (at == std::string::npos)
		return "";
	at += name.size() + 3;
	return text.substr(at, text.find('\n', at) - at);
}

size_t
open_descriptors(pid_t pid)
{
	size_t count = 0;
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
		count += e->d_name[0] != '.';
	if (d != nullptr)
		closedir(d);
	return count;
}

bool
reaped_within(pid_t pid, std::chrono::seconds bound)
{
	auto deadline = clock_type::now() + bound;
	int status;
	while (clock_type::now() < deadline) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

// What a bind of the table gives with the binder and without it.
const struct {
	const char *what;
	const char *with_binder, *without;
} bind_cases[] = {
    {"udp 127.0.0.1:69", "ok", "EACCES"},
    {"tcp [::1]:80", "ok", "EACCES"},
    {"udp 127.0.0.1:69 again", "EADDRINUSE", "EACCES"},
    {"udp 127.0.0.1:1023", "ok", "EACCES"},
    {"tcp 127.0.0.1:8080", "ok", "ok"},
    {"udp 127.0.0.1:0", "ok", "ok"},
    {"unix socket path", "ok", "ok"},
    // The kernel's own errors, which the binder leaves to it.
    {"not a socket, :81", "ENOTSOCK", "ENOTSOCK"},
    {"bad descriptor, :81", "EBADF", "EBADF"},
    {"bad address pointer", "EFAULT", "EFAULT"},
    {"IPv4 address cut short, :81", "EINVAL", "EINVAL"},
    {"address longer than any, :81", "EINVAL", "EINVAL"},
    {"IPv4 address on an IPv6 socket, :81", "EINVAL", "EINVAL"},
    // Root of a namespace of a guest user's own is no root of the guest.
    {"nested user namespace as guest user 1000, udp :71", "EACCES", "EACCES"},
    {"udp 127.0.0.1:82 from a second thread", "ok", "EACCES"},
#if defined(__x86_64__)
    // Not served: the kernel's own answer, as without the binder.
    {"i386 ABI bind, udp :84", "EACCES", "EACCES"},
#endif
    {"guest user 1000, udp 127.0.0.1:70", "EACCES", "EACCES"},
    {"guest user 1000, tcp 127.0.0.1:8081", "ok", "ok"},
};

class PortBinder : public testing::Test
{
      protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, who starts the binder";
		REQUIRE_SANDBOX();
		std::string why = enter_private_network();
		ASSERT_EQ(why, "");
		ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
		dir = make_open_dir();
		ASSERT_NE(dir, "");
	}
	std::string dir;
};

TEST_F(PortBinder, GuestRootBindsPrivilegedPortsThatThePeerOutsideSees)
{
	probe_t p = start_probe("with-binder", dir);
	ASSERT_GT(p.pid, 0);
	auto got = results_until(p, "listening");

	// While the guest runs, the binder is this process's adopted child,
	// nobody's with two capabilities, and holds the listener alone.
	std::vector<pid_t> binder = adopted_children(p.pid);
	ASSERT_EQ(binder.size(), 1u);
	pid_t s = binder[0];
	EXPECT_EQ(sandbox::slurp("/", "/proc/" + std::to_string(s) + "/comm"), "port-binder\n");
	EXPECT_EQ(status_field(s, "Uid"), "65534\t65534\t65534\t65534");
	EXPECT_EQ(status_field(s, "Gid"), "65534\t65534\t65534\t65534");
	EXPECT_EQ(status_field(s, "Groups").find_first_not_of(" "), std::string::npos);
	// CAP_NET_BIND_SERVICE (10) and CAP_SYS_PTRACE (19).
	EXPECT_EQ(status_field(s, "CapEff"), "0000000000080400");
	EXPECT_EQ(status_field(s, "CapPrm"), "0000000000080400");
	EXPECT_EQ(status_field(s, "CapBnd"), "0000000000080400");
	EXPECT_EQ(status_field(s, "NoNewPrivs"), "1");
	EXPECT_EQ(open_descriptors(s), 1u);

	int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(69);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(sendto(udp, "ping", 4, 0, (const sockaddr *)&to, sizeof to), 4)
	    << sandbox::errtext("sendto 127.0.0.1:69");
	close(udp);
	int tcp = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in6 peer = {};
	peer.sin6_family = AF_INET6;
	peer.sin6_port = htons(80);
	peer.sin6_addr = in6addr_loopback;
	EXPECT_EQ(connect(tcp, (const sockaddr *)&peer, sizeof peer), 0)
	    << sandbox::errtext("connect [::1]:80");
	auto rest = results_until(p, "");
	close(tcp);
	got.insert(rest.begin(), rest.end());
	EXPECT_EQ(got["udp received"], "ping");
	EXPECT_EQ(got["tcp accepted"], "yes");
	for (const auto &c : bind_cases)
		EXPECT_EQ(got[c.what], c.with_binder) << c.what;

	int status = finish_probe(p);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	// No task uses the filter any more: the binder ends.
	EXPECT_TRUE(reaped_within(s, std::chrono::seconds(10)));
}

// The need: in the same namespace, without the binder, root of the guest
// has no privileged port.
TEST_F(PortBinder, WithoutTheBinderGuestRootHasNoPrivilegedPort)
{
	probe_t p = start_probe("without", dir);
	ASSERT_GT(p.pid, 0);
	auto got = results_until(p, "");
	for (const auto &c : bind_cases)
		EXPECT_EQ(got[c.what], c.without) << c.what;
	int status = finish_probe(p);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_TRUE(adopted_children(p.pid).empty());
}

// A translator that ends before its hand-over leaves no binder behind.
TEST_F(PortBinder, BinderEndsWhenTheCallerEndsWithoutHandingOver)
{
	probe_t p = start_probe("abandon", dir);
	ASSERT_GT(p.pid, 0);
	ASSERT_EQ(next_line(p), "abandoned");
	std::vector<pid_t> binder = adopted_children(p.pid);
	ASSERT_EQ(binder.size(), 1u);
	int status = finish_probe(p);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_TRUE(reaped_within(binder[0], std::chrono::seconds(10)));
}

} // namespace
