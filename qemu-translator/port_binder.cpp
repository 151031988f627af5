// Binds of privileged ports for a guest run as root of a user namespace.
//
// The kernel lets a socket of the host's network namespace take a port
// below 1024 only for a task that holds CAP_NET_BIND_SERVICE in the user
// namespace that owns that network namespace: the host's. The guest's root
// holds it in the guest's user namespace only. Raising
// net.ipv4.ip_unprivileged_port_start would give every user of the host
// those ports; instead a supervisor of the translator's, started as real
// root before the guest's namespaces exist, does those binds and nothing
// else:
//
//   caller (root) --fork--> C --fork--> S (C ends at once: S is nobody's
//                                          child and never the guest's)
//   caller joins the guest's user namespace, installs a filter that makes
//   bind(2) a user notification, sends its listener to S, execs the guest.
//   S, for each bind: reads the task's fd number and address, and either
//   binds the task's socket itself or lets the kernel go on.
//
// Why S cannot be turned against the host:
// - Its only input is the listener: the guest can ask it for binds and
//   nothing else. It reads the address once, into its own buffer of
//   bounded length, and binds with that copy: a guest that changes its
//   memory after the check changes nothing of what S does.
// - It binds only the task's own socket (taken with pidfd_getfd from the
//   task that asked, whose identity SECCOMP_IOCTL_NOTIF_ID_VALID confirms
//   after the reads, against a reused PID), only an IPv4 or IPv6 socket of
//   S's own network namespace, only to a port 1..1023, and only for a task
//   that holds CAP_NET_BIND_SERVICE in the guest's own user namespace (not
//   in one nested below it, where any guest user is root): what a root of
//   a real machine may do, and a guest user who is not root gets EACCES as
//   on any Debian. Another thread of the guest may swap the descriptor
//   between the check and pidfd_getfd: S then binds another socket of the
//   same guest, which that guest could have asked for as well.
// - Everything else (unix sockets, high ports, port 0, other families,
//   short or oversized addresses, bad descriptors) is answered with
//   SECCOMP_USER_NOTIF_FLAG_CONTINUE: the kernel does the bind as the task
//   itself, with the task's rights, so S grants nothing there.
// - It keeps CAP_NET_BIND_SERVICE and CAP_SYS_PTRACE (pidfd_getfd and
//   process_vm_readv need ptrace access over the guest's tasks), runs as
//   nobody, not dumpable, with no new privileges and no other descriptor;
//   its bounding set holds those two capabilities alone.
// What a guest may do with it: take a privileged port of the host's
// network that is free, as a root of its own machine would; the
// translator's page says so.
//
// What the guest can do to S: stall it (a userfaultfd or a FUSE mapping
// behind the address makes process_vm_readv wait), which stalls the
// guest's own binds only; S serves one guest. If S is killed, the kernel
// fails every bind of the guest with ENOSYS. A bind that no filter sees
// (an io_uring request) gets the kernel's own answer, as without S.
#include "port_binder.h"

#include "die.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// Only the host's own system call ABI is served: a foreign guest runs
// under QEMU user mode, whose binds are the host's. x32 shares bind with
// x86-64 (the same arguments, 64-bit registers) and is served alike. Other
// ABIs (i386 and arm32 compat calls) pass the filter untouched: the kernel
// answers them as it would without S, EACCES for a privileged port.
#if defined(__x86_64__)
#define BINDER_AUDIT_ARCH AUDIT_ARCH_X86_64
#define BINDER_X32_BIND (__X32_SYSCALL_BIT | __NR_bind)
#elif defined(__aarch64__)
#define BINDER_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__riscv) && __riscv_xlen == 64
#define BINDER_AUDIT_ARCH AUDIT_ARCH_RISCV64
#endif

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// The kernel's overflow ID, user and group nobody on Debian.
#define NOBODY_ID 65534

static const int kept_capabilities[] = {CAP_NET_BIND_SERVICE, CAP_SYS_PTRACE};

// --- the decision ---------------------------------------------------------

bind_decision_t
decide_bind(const void *address, size_t len, bool privileged)
{
	sa_family_t family;
	if (!privileged || len < sizeof family)
		return BIND_CONTINUE;
	memcpy(&family, address, sizeof family);
	unsigned short port_be;
	if (family == AF_INET && len >= sizeof(sockaddr_in))
		memcpy(&port_be, (const char *)address + offsetof(sockaddr_in, sin_port),
		       sizeof port_be);
	// The kernel takes an IPv6 address without its scope ID (RFC 2133's
	// 24 bytes); shorter ones it refuses itself.
	else if (family == AF_INET6 && len >= offsetof(sockaddr_in6, sin6_scope_id))
		memcpy(&port_be, (const char *)address + offsetof(sockaddr_in6, sin6_port),
		       sizeof port_be);
	else
		return BIND_CONTINUE;
	unsigned port = ntohs(port_be);
	return port >= 1 && port < 1024 ? BIND_FOR_GUEST : BIND_CONTINUE;
}

// --- the supervisor -------------------------------------------------------

// What S compares a guest task with: the guest's user namespace, and S's
// own network namespace.
static dev_t guest_userns_dev;
static ino_t guest_userns_ino;
static uint64_t own_netns_cookie;

// Whether the task (a thread ID of S's PID namespace, the host's) is in the
// guest's user namespace and holds CAP_NET_BIND_SERVICE there.
static bool
task_is_privileged(pid_t tid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/ns/user", (int)tid);
	struct stat ns;
	if (stat(path, &ns) != 0 || ns.st_dev != guest_userns_dev || ns.st_ino != guest_userns_ino)
		return false;
	snprintf(path, sizeof path, "/proc/%d/status", (int)tid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[4096];
	size_t len = 0;
	for (ssize_t n;
	     len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0;)
		len += (size_t)n;
	close(fd);
	text[len] = 0;
	const char *line = strstr(text, "\nCapEff:\t");
	if (line == nullptr)
		return false;
	unsigned long long effective = strtoull(line + 9, nullptr, 16);
	return (effective >> CAP_NET_BIND_SERVICE) & 1;
}

static bool
still_waiting(int listener, uint64_t id)
{
	return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

static int
open_task(pid_t tid)
{
	// A thread's own pidfd needs Linux 6.9; before, only a thread-group
	// leader has one, and a bind from another thread goes on as itself.
	int pidfd = (int)syscall(SYS_pidfd_open, tid, PIDFD_THREAD);
	if (pidfd < 0 && errno == EINVAL)
		pidfd = (int)syscall(SYS_pidfd_open, tid, 0);
	return pidfd;
}

// Binds the task's socket target_fd with S's copy of the address. Returns
// false, to let the kernel go on, when the descriptor is no IPv4 or IPv6
// socket of S's network namespace; else true with *error 0 or -errno.
static bool
bind_task_socket(int pidfd, int target_fd, const void *address, socklen_t len, int *error)
{
	int sock = (int)syscall(SYS_pidfd_getfd, pidfd, target_fd, 0);
	if (sock < 0)
		return false;
	struct stat st;
	int domain = -1;
	uint64_t cookie = 0;
	socklen_t n1 = sizeof domain, n2 = sizeof cookie;
	bool served = fstat(sock, &st) == 0 && S_ISSOCK(st.st_mode) &&
	              getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &n1) == 0 &&
	              (domain == AF_INET || domain == AF_INET6) &&
	              getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &n2) == 0 &&
	              cookie == own_netns_cookie;
	if (served)
		*error = bind(sock, (const sockaddr *)address, len) == 0 ? 0 : -errno;
	close(sock);
	return served;
}

static bool
is_bind_call(const seccomp_notif *req)
{
#ifdef BINDER_X32_BIND
	if (req->data.nr == BINDER_X32_BIND)
		return req->data.arch == BINDER_AUDIT_ARCH;
#endif
	return req->data.arch == BINDER_AUDIT_ARCH && req->data.nr == __NR_bind;
}

// Answers one notification. The address is read once into S's own buffer;
// the task's identity is confirmed after every read of it and before S
// acts, so that a PID reused meanwhile is never served.
static void
answer(int listener, const seccomp_notif *req)
{
	seccomp_notif_resp resp = {};
	resp.id = req->id;
	resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
	static sockaddr_storage address;
	int target_fd = (int)req->data.args[0];
	int len = (int)req->data.args[2];
	if (is_bind_call(req) && target_fd >= 0 && len > 0 && (size_t)len <= sizeof address) {
		int pidfd = open_task((pid_t)req->pid);
		iovec local = {&address, (size_t)len};
		iovec remote = {(void *)(uintptr_t)req->data.args[1], (size_t)len};
		bool copied = pidfd >= 0 && process_vm_readv((pid_t)req->pid, &local, 1, &remote, 1,
		                                             0) == (ssize_t)len;
		bool privileged = copied && task_is_privileged((pid_t)req->pid);
		if (!still_waiting(listener, req->id)) {
			if (pidfd >= 0)
				close(pidfd);
			return;
		}
		int error = 0;
		if (copied && decide_bind(&address, (size_t)len, privileged) == BIND_FOR_GUEST &&
		    bind_task_socket(pidfd, target_fd, &address, (socklen_t)len, &error)) {
			resp.flags = 0;
			resp.error = error;
		}
		if (pidfd >= 0)
			close(pidfd);
	}
	// ENOENT: the task is gone or was interrupted; nothing waits for it.
	ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

static void
serve(int listener)
{
	static seccomp_notif req;
	for (;;) {
		pollfd p = {listener, POLLIN, 0};
		if (poll(&p, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (p.revents & POLLIN) {
			memset(&req, 0, sizeof req);
			if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0)
				answer(listener, &req);
			else if (errno != ENOENT && errno != EINTR)
				return;
		} else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
			// No task uses the filter any more.
			return;
		}
	}
}

static bool
is_kept(int cap)
{
	for (int kept : kept_capabilities)
		if (cap == kept)
			return true;
	return false;
}

static bool
drop_privileges()
{
	for (int cap = 0; cap < 64; cap++)
		if (!is_kept(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
			return false;
	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
	    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
	    setresgid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0 ||
	    setresuid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0)
		return false;
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2] = {};
	for (int cap : kept_capabilities) {
		data[cap / 32].effective |= 1u << (cap % 32);
		data[cap / 32].permitted |= 1u << (cap % 32);
	}
	return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0 &&
	       prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
	       prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

static bool
read_own_netns_cookie()
{
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	socklen_t len = sizeof own_netns_cookie;
	bool ok = sock >= 0 &&
	          getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &own_netns_cookie, &len) == 0;
	if (sock >= 0)
		close(sock);
	return ok;
}

// Receives the listener and the guest's user namespace; -1 on anything
// else (the caller went away, or sent the wrong thing).
static int
receive_listener(int channel)
{
	char byte;
	iovec iov = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n;
	while ((n = recvmsg(channel, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR)
		;
	cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
	if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
	    c->cmsg_len != CMSG_LEN(2 * sizeof(int)) || (msg.msg_flags & MSG_CTRUNC) != 0)
		return -1;
	int fds[2];
	memcpy(fds, CMSG_DATA(c), sizeof fds);
	struct stat ns;
	bool ok = fstat(fds[1], &ns) == 0;
	guest_userns_dev = ns.st_dev;
	guest_userns_ino = ns.st_ino;
	close(fds[1]);
	if (!ok) {
		close(fds[0]);
		return -1;
	}
	return fds[0];
}

// S, from its start to its end. It tells the caller that it stands ready
// (one byte) once its privileges are down, then waits for the listener.
[[noreturn]] static void
supervise(int channel)
{
	if (dup2(channel, 3) < 0)
		_exit(1);
	channel = 3;
	syscall(SYS_close_range, 0, 2, 0);
	syscall(SYS_close_range, 4, ~0U, 0);
	// Out of the caller's session, so that a terminal's signals stay
	// with the guest; its end is the listener's.
	setsid();
	prctl(PR_SET_NAME, "port-binder", 0, 0, 0);
	static const int ignored[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
	                              SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
	for (int sig : ignored)
		signal(sig, SIG_IGN);
	if (!drop_privileges() || !read_own_netns_cookie() ||
	    send(channel, "r", 1, MSG_NOSIGNAL) != 1)
		_exit(1);
	int listener = receive_listener(channel);
	close(channel);
	if (listener < 0)
		_exit(1);
	serve(listener);
	_exit(0);
}

int
start_port_binder(void)
{
#ifndef BINDER_AUDIT_ARCH
	warnx("no binder of privileged ports on this architecture: the guest's ports below "
	      "1024 will fail");
	return -1;
#else
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
		warn("cannot start the binder of privileged ports: socketpair");
		return -1;
	}
	pid_t middle = fork();
	if (middle == 0) {
		close(pair[0]);
		if (fork() == 0)
			supervise(pair[1]);
		_exit(0);
	}
	close(pair[1]);
	int status = 0;
	if (middle > 0)
		while (waitpid(middle, &status, 0) < 0 && errno == EINTR)
			;
	char byte = 0;
	ssize_t n = -1;
	if (middle > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		while ((n = recv(pair[0], &byte, 1, 0)) < 0 && errno == EINTR)
			;
	if (n != 1 || byte != 'r') {
		warnx("cannot start the binder of privileged ports: the guest's ports below 1024 "
		      "will fail");
		close(pair[0]);
		return -1;
	}
	return pair[0];
#endif
}

// --- the guest's side -----------------------------------------------------

#ifdef BINDER_AUDIT_ARCH
static int
install_bind_filter()
{
	static sock_filter code[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BINDER_AUDIT_ARCH, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef BINDER_X32_BIND
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BINDER_X32_BIND, 2, 0),
#endif
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bind, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
	};
	sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
	// Once S has a bind in hand, a signal other than a fatal one must not
	// interrupt it: the call would be restarted after S bound the socket,
	// and the second bind fail. Linux 5.19 and later keep the task waiting.
	int listener = (int)syscall(
	    SYS_seccomp, SECCOMP_SET_MODE_FILTER,
	    SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog);
	if (listener < 0 && errno == EINVAL)
		listener = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
		                        SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
	return listener;
}

static bool
send_fds(int channel, int listener, int userns)
{
	int fds[2] = {listener, userns};
	char byte = 'l';
	iovec iov = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof fds);
	memcpy(CMSG_DATA(c), fds, sizeof fds);
	ssize_t n;
	while ((n = sendmsg(channel, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR)
		;
	return n == 1;
}
#endif

void
hand_over_port_binding(int channel)
{
	if (channel < 0)
		return;
#ifdef BINDER_AUDIT_ARCH
	int userns = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
	if (userns < 0) {
		warn("cannot hand privileged ports over to their binder: /proc/self/ns/user");
		close(channel);
		return;
	}
	int listener = install_bind_filter();
	if (listener < 0) {
		warn("cannot hand privileged ports over to their binder: seccomp");
		close(userns);
		close(channel);
		return;
	}
	// The filter is in place and cannot be taken back: without S to
	// answer, every bind of the guest would fail with ENOSYS.
	bool sent = send_fds(channel, listener, userns);
	int saved = errno;
	close(listener);
	close(userns);
	close(channel);
	errno = saved;
	if (!sent)
		err(EXIT_CANNOT_RUN, "cannot hand privileged ports over to their binder");
#else
	close(channel);
#endif
}
