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
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sandbox
{

namespace
{

std::string reason = "sandbox::init() was not called";
int root_count;

std::string
errtext(const std::string &what)
{
	return what + ": " + strerror(errno);
}

bool
mount_or_say(const char *src, const char *dst, const char *type, unsigned long flags,
             const char *data, std::string *why)
{
	if (mount(src, dst, type, flags, data) == 0)
		return true;
	*why = errtext(std::string("mount ") + (type ? type : "") + " on " + dst);
	return false;
}

long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void
write_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n = write(fd, s.data() + off, s.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		off += (size_t)n;
	}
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

// A checkout or build under /tmp would vanish under the new tmpfs: its
// top folder there is bound back at the same path.
bool
keep_checkout_in_sight(int old_tmp, std::string *why)
{
	std::string bound;
	for (const std::string dir : {KORVANE_BIN_DIR, KORVANE_SOURCE_DIR}) {
		if (dir.rfind("/tmp/", 0) != 0)
			continue;
		std::string top = dir.substr(5, dir.find('/', 5) - 5);
		if (top == bound)
			continue;
		std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
		std::string to = "/tmp/" + top;
		if (mkdir(to.c_str(), 0755) != 0) {
			*why = errtext("mkdir " + to);
			return false;
		}
		if (!mount_or_say(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr,
		                  why))
			return false;
		bound = top;
	}
	return true;
}

} // namespace

void
init()
{
	std::string why;
	// A child that stops reading its stdin must not end the test process.
	signal(SIGPIPE, SIG_IGN);
	// Files and directories the tests make get the modes they ask for,
	// whatever umask the test run was started with.
	umask(022);
	if (unshare(CLONE_NEWNS) != 0) {
		reason = errtext("unshare(CLONE_NEWNS)");
		return;
	}
	if (!mount_or_say(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, &why)) {
		reason = why;
		return;
	}
	int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
	bool ok = mount_or_say("sandbox", "/tmp", "tmpfs", 0, "mode=1777", &why) &&
	          keep_checkout_in_sight(old_tmp, &why);
	close(old_tmp);
	if (!ok) {
		reason = why;
		return;
	}
	reason.clear();
}

const std::string &
unavailable_reason()
{
	return reason;
}

bool
under_ci()
{
	const char *ci = getenv("CI");
	return ci && strcmp(ci, "true") == 0;
}

std::string
bin_dir()
{
	return KORVANE_BIN_DIR;
}

std::string
built(const std::string &name)
{
	return bin_dir() + "/" + name;
}

std::string
host_path(const std::string &root, const std::string &path)
{
	return root + path;
}

void
make_dirs(const std::string &root, const std::string &path, mode_t mode)
{
	std::string full = host_path(root, path);
	for (size_t i = root.size() + 1; i <= full.size(); i++) {
		if (i == full.size() || full[i] == '/') {
			std::string part = full.substr(0, i);
			if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
				ADD_FAILURE() << errtext("mkdir " + part);
		}
	}
}

void
mount_tmpfs(const std::string &root, const std::string &path)
{
	make_dirs(root, path);
	std::string why;
	if (!mount_or_say("sandbox", host_path(root, path).c_str(), "tmpfs", 0, "mode=0755", &why))
		ADD_FAILURE() << why;
}

static void
make_parent(const std::string &root, const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		make_dirs(root, path.substr(0, slash));
}

void
put_file(const std::string &root, const std::string &path, const std::string &content, mode_t mode)
{
	make_parent(root, path);
	std::string full = host_path(root, path);
	unlink(full.c_str());
	int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0) {
		ADD_FAILURE() << errtext("create " + full);
		return;
	}
	write_all(fd, content);
	fchmod(fd, mode);
	close(fd);
}

void
put_copy(const std::string &root, const std::string &path, const std::string &source, mode_t mode)
{
	std::ifstream in(source, std::ios::binary);
	if (!in) {
		ADD_FAILURE() << "cannot read " << source;
		return;
	}
	std::stringstream ss;
	ss << in.rdbuf();
	put_file(root, path, ss.str(), mode);
}

void
put_link(const std::string &root, const std::string &path, const std::string &target)
{
	make_parent(root, path);
	std::string full = host_path(root, path);
	unlink(full.c_str());
	if (symlink(target.c_str(), full.c_str()) != 0)
		ADD_FAILURE() << errtext("symlink " + full);
}

bool
exists(const std::string &root, const std::string &path)
{
	struct stat st;
	return lstat(host_path(root, path).c_str(), &st) == 0;
}

std::string
slurp(const std::string &root, const std::string &path)
{
	std::ifstream in(host_path(root, path), std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void
remove_path(const std::string &root, const std::string &path)
{
	std::string full = host_path(root, path);
	if (unlink(full.c_str()) != 0 && rmdir(full.c_str()) != 0)
		ADD_FAILURE() << errtext("remove " + full);
}

std::string
make_root()
{
	std::string root = "/tmp/root-" + std::to_string(++root_count);
	std::string scratch = root + ".layers";
	std::string why;
	for (const std::string &d :
	     {root, scratch, scratch + "/usr", scratch + "/usr.work", root + "/usr"})
		if (mkdir(d.c_str(), 0755) != 0)
			ADD_FAILURE() << errtext("mkdir " + d);
	std::string opts =
	    "lowerdir=/usr,upperdir=" + scratch + "/usr,workdir=" + scratch + "/usr.work";
	if (!mount_or_say("overlay", (root + "/usr").c_str(), "overlay", 0, opts.c_str(), &why))
		ADD_FAILURE() << why;
	for (const char *d : {"/etc", "/opt", "/srv", "/var", "/proc", "/dev", "/root"})
		make_dirs(root, d);
	make_dirs(root, "/tmp", 01777);
	chmod((root + "/tmp").c_str(), 01777);
	for (const char *d : {"bin", "sbin", "lib", "lib64", "lib32", "libx32"}) {
		std::string host = std::string("/") + d;
		char target[256];
		ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
		if (n > 0) { // merged /usr: keep the host's links
			target[n] = 0;
			if (symlink(target, (root + host).c_str()) != 0)
				ADD_FAILURE() << errtext("symlink " + root + host);
		}
	}
	if (!mount_or_say("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr,
	                  &why) ||
	    !mount_or_say("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr,
	                  &why))
		ADD_FAILURE() << why;
	return root;
}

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
	if (syscall(SYS_pivot_root, ".", ".") != 0)
		child_fail("pivot_root");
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
		if (chdir("/") != 0)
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
		if (opts.uid != (uid_t)-1 && setuid(opts.uid) != 0)
			child_fail("setuid");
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

void
put_recorder(const std::string &root, const std::string &path, const std::string &behaviour)
{
	put_copy(root, path, built("recorder"));
	put_file(root, path + ".behaviour", behaviour);
	put_file(root, path + ".record", "", 0666);
}

// The recorder writes one block per run: "begin", then tab-separated
// key/value lines with \n and \\ escaped, then "finished" if it got there.
static std::string
unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			i++;
			out += s[i] == 'n' ? '\n' : s[i] == 't' ? '\t' : s[i];
		} else {
			out += s[i];
		}
	}
	return out;
}

std::vector<Record>
records(const std::string &root, const std::string &recorder_path)
{
	std::vector<Record> out;
	std::istringstream in(slurp(root, recorder_path + ".record"));
	std::string line;
	while (std::getline(in, line)) {
		if (line == "begin") {
			out.emplace_back();
			continue;
		}
		if (out.empty())
			continue;
		Record &r = out.back();
		size_t tab = line.find('\t');
		std::string key = line.substr(0, tab);
		std::string val = tab == std::string::npos ? "" : unescape(line.substr(tab + 1));
		if (key == "arg") {
			r.argv.push_back(val);
		} else if (key == "env") {
			size_t eq = val.find('=');
			r.env[val.substr(0, eq)] =
			    eq == std::string::npos ? "" : val.substr(eq + 1);
			r.env_order.push_back(val.substr(0, eq));
		} else if (key == "ids") {
			unsigned long a, b, c, d;
			if (sscanf(val.c_str(), "%lu %lu %lu %lu", &a, &b, &c, &d) == 4) {
				r.ruid = (uid_t)a;
				r.euid = (uid_t)b;
				r.rgid = (gid_t)c;
				r.egid = (gid_t)d;
			}
		} else if (key == "fd") {
			r.fds.push_back(atoi(val.c_str()));
		} else if (key == "SigBlk") {
			r.sig_blocked = val;
		} else if (key == "SigIgn") {
			r.sig_ignored = val;
		} else if (key == "Umask") {
			r.umask = val;
		} else if (key == "Groups") {
			r.groups = val;
		} else if (key == "limit") {
			size_t blank = val.find(' ');
			r.limits[val.substr(0, blank)] = val.substr(blank + 1);
		} else if (key == "finished") {
			r.finished = true;
		}
	}
	return out;
}

int
source_line(const std::string &file, const std::string &text, int nth)
{
	std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/" + file);
	std::string line;
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(text) != std::string::npos && --nth == 0)
			return n;
	return -1;
}

} // namespace sandbox
