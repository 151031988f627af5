// port-binder-probe with-binder|without|abandon DIR
//
// A test helper: plays the translator's root road around the binder of
// privileged ports. It starts the binder (with-binder), enters a user
// namespace that maps guest IDs 0..65535 to host IDs 200000..265535 as its
// root (a short-lived child writes the maps, as the translator's does),
// hands the binds over, and then tries a table of binds, printing one line
// "CASE: ok" or "CASE: ERRNO-NAME" for each. When the UDP port 69 of
// 127.0.0.1 and the TCP port 80 of ::1 are bound it prints "listening" and
// waits (bounded) for a datagram and a connection from outside, printing
// what came. Then it takes guest user 1000 and tries again. DIR is a
// folder open to all, for a unix socket. abandon starts the binder, says
// "abandoned" and ends, once its standard input ends, without a hand-over.
#include "port_binder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void
say(const char *what, int error)
{
	dprintf(1, "%s: %s\n", what, error == 0 ? "ok" : strerrorname_np(error));
}

static void
write_map(pid_t pid, const char *file)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	const char map[] = "0 200000 65536\n";
	if (fd < 0 || write(fd, map, sizeof map - 1) != (ssize_t)(sizeof map - 1))
		_exit(1);
	close(fd);
}

static bool
enter_guest_namespace()
{
	int go[2];
	if (pipe2(go, O_CLOEXEC) != 0)
		return false;
	pid_t parent = getpid();
	pid_t writer = fork();
	if (writer == 0) {
		close(go[1]);
		char byte;
		if (read(go[0], &byte, 1) != 1)
			_exit(1);
		write_map(parent, "uid_map");
		write_map(parent, "gid_map");
		_exit(0);
	}
	close(go[0]);
	bool unshared = unshare(CLONE_NEWUSER) == 0;
	if (unshared && write(go[1], "g", 1) != 1)
		unshared = false;
	close(go[1]);
	int status = 0;
	waitpid(writer, &status, 0);
	return unshared && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
	       setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0;
}

static sockaddr_in
ipv4(const char *address, unsigned short port)
{
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	inet_pton(AF_INET, address, &a.sin_addr);
	return a;
}

// Binds a new socket; returns it (or -1) and the bind's errno in *error.
static int
try_bind(int family, int type, const void *address, socklen_t len, int *error)
{
	int sock = socket(family, type | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		*error = errno;
		return -1;
	}
	*error = bind(sock, (const sockaddr *)address, len) == 0 ? 0 : errno;
	if (*error != 0) {
		close(sock);
		return -1;
	}
	return sock;
}

static void
case_ipv4(const char *what, int type, unsigned short port)
{
	sockaddr_in a = ipv4("127.0.0.1", port);
	int error;
	int sock = try_bind(AF_INET, type, &a, sizeof a, &error);
	say(what, error);
	if (sock >= 0)
		close(sock);
}

// The binds that do not succeed: a raw bind(2) on a given descriptor.
static void
case_raw(const char *what, int fd, const void *address, socklen_t len)
{
	say(what, bind(fd, (const sockaddr *)address, len) == 0 ? 0 : errno);
}

// A guest user makes a user namespace of their own, whose root they are:
// the capability there must not reach the host's ports.
static void
case_nested_namespace()
{
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0 ||
		    unshare(CLONE_NEWUSER) != 0)
			_exit(255);
		sockaddr_in a = ipv4("127.0.0.1", 71);
		int error;
		try_bind(AF_INET, SOCK_DGRAM, &a, sizeof a, &error);
		_exit(error);
	}
	int status = 0;
	waitpid(child, &status, 0);
	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
	if (code == 255)
		dprintf(1, "nested user namespace as guest user 1000, udp :71: cannot set up\n");
	else
		say("nested user namespace as guest user 1000, udp :71", code);
}

// A daemon's worker thread binds: the binder reaches a thread as well as
// a process.
static void *
bind_in_thread(void *)
{
	sockaddr_in a = ipv4("127.0.0.1", 82);
	int error;
	int sock = try_bind(AF_INET, SOCK_DGRAM, &a, sizeof a, &error);
	if (sock >= 0)
		close(sock);
	return (void *)(intptr_t)error;
}

static void
case_thread()
{
	pthread_t thread;
	void *error = nullptr;
	if (pthread_create(&thread, nullptr, bind_in_thread, nullptr) != 0 ||
	    pthread_join(thread, &error) != 0)
		dprintf(1, "udp 127.0.0.1:82 from a second thread: cannot start\n");
	else
		say("udp 127.0.0.1:82 from a second thread", (int)(intptr_t)error);
}

#if defined(__x86_64__)
// The i386 ABI's bind, by int 0x80 from this 64-bit process, with the
// address below 4 GiB where that ABI can point.
static void
case_i386_abi()
{
	void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
	                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (low == MAP_FAILED || sock < 0) {
		dprintf(1, "i386 ABI bind, udp :84: cannot set up\n");
		return;
	}
	sockaddr_in a = ipv4("127.0.0.1", 84);
	memcpy(low, &a, sizeof a);
	long ret;
	asm volatile("int $0x80"
	             : "=a"(ret)
	             : "a"(361L), "b"((long)sock), "c"((long)(uintptr_t)low), "d"((long)sizeof a)
	             : "memory", "r8", "r9", "r10", "r11");
	say("i386 ABI bind, udp :84", ret == 0 ? 0 : (int)-ret);
	close(sock);
	munmap(low, 4096);
}
#endif

static bool
readable(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 20000) == 1;
}

// The two privileged sockets, as a peer outside the namespace sees them.
static void
serve_peer(int udp, int tcp)
{
	if (listen(tcp, 1) != 0) {
		say("listen [::1]:80", errno);
		return;
	}
	dprintf(1, "listening\n");
	char data[64];
	ssize_t n = readable(udp) ? recv(udp, data, sizeof data - 1, 0) : -1;
	data[n < 0 ? 0 : n] = 0;
	dprintf(1, "udp received: %s\n", data);
	int peer = readable(tcp) ? accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC) : -1;
	dprintf(1, "tcp accepted: %s\n", peer >= 0 ? "yes" : "no");
	if (peer >= 0)
		close(peer);
}

static void
as_guest_root(const char *dir)
{
	int error;
	sockaddr_in udp_addr = ipv4("127.0.0.1", 69);
	int udp = try_bind(AF_INET, SOCK_DGRAM, &udp_addr, sizeof udp_addr, &error);
	say("udp 127.0.0.1:69", error);
	sockaddr_in6 tcp_addr = {};
	tcp_addr.sin6_family = AF_INET6;
	tcp_addr.sin6_port = htons(80);
	tcp_addr.sin6_addr = in6addr_loopback;
	int tcp = try_bind(AF_INET6, SOCK_STREAM, &tcp_addr, sizeof tcp_addr, &error);
	say("tcp [::1]:80", error);
	case_ipv4("udp 127.0.0.1:69 again", SOCK_DGRAM, 69);
	case_ipv4("udp 127.0.0.1:1023", SOCK_DGRAM, 1023);
	case_ipv4("tcp 127.0.0.1:8080", SOCK_STREAM, 8080);
	case_ipv4("udp 127.0.0.1:0", SOCK_DGRAM, 0);

	sockaddr_un unix_addr = {};
	unix_addr.sun_family = AF_UNIX;
	snprintf(unix_addr.sun_path, sizeof unix_addr.sun_path, "%s/guest.sock", dir);
	int unix_sock = try_bind(AF_UNIX, SOCK_STREAM, &unix_addr, sizeof unix_addr, &error);
	say("unix socket path", error);

	sockaddr_in low = ipv4("127.0.0.1", 81);
	int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
	case_raw("not a socket, :81", file, &low, sizeof low);
	close(file);
	case_raw("bad descriptor, :81", 999, &low, sizeof low);
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	case_raw("bad address pointer", sock, (const void *)16, sizeof low);
	case_raw("IPv4 address cut short, :81", sock, &low, 8);
	static char oversized[200];
	memcpy(oversized, &low, sizeof low);
	case_raw("address longer than any, :81", sock, oversized, sizeof oversized);
	close(sock);
	sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	case_raw("IPv4 address on an IPv6 socket, :81", sock, &low, sizeof low);
	close(sock);
	case_nested_namespace();
	case_thread();
#if defined(__x86_64__)
	case_i386_abi();
#endif

	if (udp >= 0 && tcp >= 0)
		serve_peer(udp, tcp);
	const int kept[] = {udp, tcp, unix_sock};
	for (int fd : kept)
		if (fd >= 0)
			close(fd);
}

static void
as_guest_user()
{
	if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) {
		dprintf(1, "guest user 1000: cannot become\n");
		return;
	}
	case_ipv4("guest user 1000, udp 127.0.0.1:70", SOCK_DGRAM, 70);
	case_ipv4("guest user 1000, tcp 127.0.0.1:8081", SOCK_STREAM, 8081);
}

int
main(int argc, char **argv)
{
	if (argc != 3 || (strcmp(argv[1], "with-binder") != 0 && strcmp(argv[1], "without") != 0 &&
	                  strcmp(argv[1], "abandon") != 0)) {
		fprintf(stderr, "usage: port-binder-probe with-binder|without|abandon DIR\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	bool with_binder = strcmp(argv[1], "without") != 0;
	int channel = with_binder ? start_port_binder() : -1;
	if (with_binder && channel < 0)
		return 3;
	if (strcmp(argv[1], "abandon") == 0) {
		dprintf(1, "abandoned\n");
		char byte;
		while (read(0, &byte, 1) > 0)
			;
		return 0;
	}
	if (!enter_guest_namespace()) {
		perror("port-binder-probe: cannot enter the guest's user namespace");
		return 4;
	}
	hand_over_port_binding(channel);
	as_guest_root(argv[2]);
	as_guest_user();
	return 0;
}
