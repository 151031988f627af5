// The sandbox's child processes: started in a root, fed, read, waited for
// with a bound, and their ends.
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sandbox
{

namespace
{

long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Reads what is there without blocking; false at end of file.
bool
drain(int fd, std::string *into)
{
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0) {
			into->append(buf, (size_t)n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		return n < 0 && errno == EAGAIN;
	}
}

} // namespace

static std::vector<char *>
cstrings(const std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (const std::string &s : v)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

[[noreturn]] static void
child_fail(const char *what)
{
	dprintf(2, "sandbox child: %s: %s\n", what, strerror(errno));
	_exit(125);
}

// Makes every capability of the bounding set ambient, so that the program
// about to be executed keeps root's powers under an identity that is not
// root's, and without the kernel's secure execution mode.
void
hand_on_capabilities()
{
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &header, data) != 0)
		child_fail("capget");
	for (__user_cap_data_struct &d : data)
		d.inheritable = d.permitted;
	if (syscall(SYS_capset, &header, data) != 0)
		child_fail("capset");
	for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
		if (prctl(PR_CAPBSET_READ, cap) == 1 &&
		    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
			child_fail("prctl PR_CAP_AMBIENT_RAISE");
}

// The root, bound on itself, becomes the namespace's root; the old one
// is stacked over it by pivot_root and detached.
static void
enter_by_pivot_root(const std::string &root)
{
	if (unshare(CLONE_NEWNS) != 0)
		child_fail("unshare(CLONE_NEWNS)");
	if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
		child_fail("bind the root on itself");
	if (chdir(root.c_str()) != 0)
		child_fail("chdir");
	int old_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (old_root < 0 || syscall(SYS_pivot_root, ".", ".") != 0)
		child_fail("pivot_root");
	// The old root's shared mounts leave their peer groups first: their
	// detaching would otherwise take what is mounted below them from
	// their peers too, the test process's among them.
	struct mount_attr priv = {};
	priv.propagation = MS_PRIVATE;
	if (mount_setattr(old_root, "", AT_EMPTY_PATH | AT_RECURSIVE, &priv, sizeof priv) != 0)
		child_fail("make the old root private");
	close(old_root);
	if (umount2(".", MNT_DETACH) != 0)
		child_fail("detach the old root");
}

Child
start_as(const std::string &root, const std::string &path, const std::vector<std::string> &argv,
         const std::vector<std::string> &env, const Options &opts)
{
	Child c;
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
		ADD_FAILURE() << errtext("pipe");
		return c;
	}
	std::vector<char *> av = cstrings(argv), ev = cstrings(env);
	fflush(nullptr);
	c.pid = fork();
	if (c.pid < 0) {
		ADD_FAILURE() << errtext("fork");
		return c;
	}
	if (c.pid == 0) {
		if (opts.stdin_closed)
			close(0);
		else
			dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (!opts.stdin_path.empty()) {
			int fd = open(opts.stdin_path.c_str(), O_RDONLY);
			if (fd < 0 || dup2(fd, 0) < 0)
				child_fail(opts.stdin_path.c_str());
		}
		if (opts.stdout_closed)
			close(1);
		if (!opts.stdout_path.empty()) {
			int fd = open(opts.stdout_path.c_str(), O_WRONLY);
			if (fd < 0 || dup2(fd, 1) < 0)
				child_fail(opts.stdout_path.c_str());
		}
		// Nothing of the test process's, nor of whatever started it,
		// reaches the program but the descriptors it is given.
		std::vector<int> keep = opts.extra_fds;
		std::sort(keep.begin(), keep.end());
		unsigned first = 3;
		for (int fd : keep) {
			int flags = fcntl(fd, F_GETFD);
			fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
			if (fd > (int)first)
				close_range(first, (unsigned)fd - 1, 0);
			if (fd >= (int)first)
				first = (unsigned)fd + 1;
		}
		close_range(first, ~0U, 0);
		// The test process may hold signals blocked or ignored; the
		// programs under test start as a shell would start them, with
		// only the blocked and ignored signals the test asks for.
		sigset_t mask;
		sigemptyset(&mask);
		for (int s : opts.blocked_signals)
			sigaddset(&mask, s);
		sigprocmask(SIG_SETMASK, &mask, nullptr);
		for (int s = 1; s < NSIG; s++)
			signal(s, SIG_DFL);
		for (int s : opts.ignored_signals)
			signal(s, SIG_IGN);
		if (opts.before_enter)
			opts.before_enter();
		if (opts.pivot_root)
			enter_by_pivot_root(root);
		else if (root != "/" && chroot(root.c_str()) != 0)
			child_fail("chroot");
		if (chdir(opts.cwd.c_str()) != 0)
			child_fail("chdir");
		if (opts.gid != (gid_t)-1 &&
		    (setgroups(opts.groups.size(), opts.groups.data()) != 0 ||
		     setgid(opts.gid) != 0))
			child_fail("setgid");
		if (opts.umask != (mode_t)-1)
			umask(opts.umask);
		for (const Options::Limit &limit : opts.limits) {
			struct rlimit rl = {limit.soft, limit.hard};
			if (setrlimit(limit.resource, &rl) != 0)
				child_fail("setrlimit");
		}
		if (opts.keep_root_capabilities && prctl(PR_SET_KEEPCAPS, 1) != 0)
			child_fail("prctl PR_SET_KEEPCAPS");
		if (opts.uid != (uid_t)-1 && setuid(opts.uid) != 0)
			child_fail("setuid");
		if (opts.keep_root_capabilities)
			hand_on_capabilities();
		execve(path.c_str(), av.data(), ev.data());
		child_fail(("execve " + path).c_str());
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	c.in = opts.stdin_data;
	c.in_fd = in[1];
	fcntl(c.in_fd, F_SETFL, O_NONBLOCK);
	c.out_fd = out[0];
	c.err_fd = err[0];
	fcntl(c.out_fd, F_SETFL, O_NONBLOCK);
	fcntl(c.err_fd, F_SETFL, O_NONBLOCK);
	return c;
}

Child
start(const std::string &root, const std::vector<std::string> &argv,
      const std::vector<std::string> &env, const Options &opts)
{
	return start_as(root, argv.at(0), argv, env, opts);
}

// Feeds the child's stdin as far as the pipe takes it; closes it when all
// is written or the child stopped reading.
static void
feed(Child &c)
{
	while (c.in_fd >= 0 && !c.in.empty()) {
		ssize_t n = write(c.in_fd, c.in.data(), c.in.size());
		if (n > 0)
			c.in.erase(0, (size_t)n);
		else if (n < 0 && errno == EINTR)
			continue;
		else if (n < 0 && errno == EAGAIN)
			return;
		else
			break;
	}
	if (c.in_fd >= 0) {
		close(c.in_fd);
		c.in_fd = -1;
	}
}

static void
pump(Child &c, int wait_ms)
{
	struct pollfd p[3];
	int n = 0;
	feed(c);
	if (c.in_fd >= 0)
		p[n++] = {c.in_fd, POLLOUT, 0};
	if (c.out_fd >= 0)
		p[n++] = {c.out_fd, POLLIN, 0};
	if (c.err_fd >= 0)
		p[n++] = {c.err_fd, POLLIN, 0};
	if (n == 0) {
		struct timespec ts = {0, wait_ms * 1000000L};
		nanosleep(&ts, nullptr);
		return;
	}
	poll(p, n, wait_ms);
	feed(c);
	if (c.out_fd >= 0 && !drain(c.out_fd, &c.out)) {
		close(c.out_fd);
		c.out_fd = -1;
	}
	if (c.err_fd >= 0 && !drain(c.err_fd, &c.err)) {
		close(c.err_fd);
		c.err_fd = -1;
	}
}

static bool
reap(Child &c)
{
	if (c.exited)
		return true;
	int status;
	pid_t r = waitpid(c.pid, &status, WNOHANG);
	if (r == c.pid) {
		c.status = status;
		c.exited = true;
	}
	return c.exited;
}

bool
wait_until(Child &c, const std::function<bool()> &pred, int timeout_ms)
{
	long deadline = now_ms() + timeout_ms;
	for (;;) {
		if (pred())
			return true;
		if (now_ms() >= deadline)
			return false;
		pump(c, 10);
	}
}

void
finish(Child &c, int timeout_ms)
{
	if (c.pid < 0)
		return;
	bool done = wait_until(
	    c, [&] { return c.out_fd < 0 && c.err_fd < 0 && reap(c); }, timeout_ms);
	if (!done) {
		kill(c.pid, SIGKILL);
		waitpid(c.pid, &c.status, 0);
		c.exited = true;
		ADD_FAILURE() << "child " << c.pid << " did not end within " << timeout_ms
		              << " ms; stderr so far:\n"
		              << c.err;
	}
	for (int *fd : {&c.in_fd, &c.out_fd, &c.err_fd}) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
	}
}

bool
Result::exited() const
{
	return WIFEXITED(status);
}

int
Result::code() const
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int
Result::signal() const
{
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

Result
run_as(const std::string &root, const std::string &path, const std::vector<std::string> &argv,
       const std::vector<std::string> &env, const Options &opts)
{
	Child c = start_as(root, path, argv, env, opts);
	finish(c, opts.timeout_ms);
	Result r;
	r.status = c.status;
	r.out = c.out;
	r.err = c.err;
	return r;
}

Result
run(const std::string &root, const std::vector<std::string> &argv,
    const std::vector<std::string> &env, const Options &opts)
{
	return run_as(root, argv.at(0), argv, env, opts);
}

} // namespace sandbox
