// The daemon as a whole process, in a root of its own: what it relays and
// to which programs, every line it prints, and how it stops.
//
// Where a test must know what the daemon is doing (waiting for events,
// waiting for a child) it looks at /proc/PID/syscall rather than guessing
// with a delay: the test process shares the daemon's process namespace.
#include "sandbox.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{

const std::string image = "deb8";
const std::string image_root = "/opt/korvane/images/deb8";
const std::string watched_arg = "usr/share/applications";
const std::string watched = image_root + "/" + watched_arg;
const std::string converter = image_root + "/.korvane/app-launcher-convert";
const std::string menu = "/usr/share/applications";
const std::string daemon_path = "/usr/sbin/launcher-relayd";
const std::string interrupted = "Failed to read from inotify fd: Interrupted system call\n";
const int bound_ms = 20000;
// A host copy that the image's converter made: the daemon may remove it.
const std::string marked_copy = "[Desktop Entry]\nX-Korvane-Guest-Image=deb8\nName=x\n";

// ---- What the daemon is doing, from /proc ----

std::string
proc_file(pid_t pid, const std::string &file)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool
signal_in(pid_t pid, const std::string &field, int sig)
{
	std::string status = proc_file(pid, "status");
	size_t at = status.find("\n" + field + ":");
	if (at == std::string::npos)
		return false;
	unsigned long long set = std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
	return set & (1ULL << (sig - 1));
}

// The system call the process sleeps in, -1 when it runs or is gone.
long
sleeping_in(pid_t pid, long *first_arg = nullptr)
{
	std::istringstream in(proc_file(pid, "syscall"));
	long call = -1;
	std::string arg;
	if (!(in >> call) || !(in >> arg))
		return -1;
	if (first_arg)
		*first_arg = std::stol(arg, nullptr, 16);
	return call;
}

char
state_of(pid_t pid)
{
	std::string stat = proc_file(pid, "stat");
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Asleep in its wait for events, not merely passing through one that will
// return at once: the call is seen on both sides of the sleeping state.
bool
waiting_for_events(pid_t pid)
{
	auto in_wait = [&] {
		long call = sleeping_in(pid);
		return call == SYS_ppoll || call == SYS_pselect6;
	};
	return in_wait() && state_of(pid) == 'S' && in_wait();
}

std::vector<pid_t>
children_of(pid_t pid)
{
	std::istringstream in(proc_file(pid, "task/" + std::to_string(pid) + "/children"));
	std::vector<pid_t> out;
	for (pid_t child; in >> child;)
		out.push_back(child);
	return out;
}

// The child that the daemon sleeps waiting for, its only one; 0 when it
// is not waiting for a child.
pid_t
waited_child(pid_t daemon)
{
	long pid = 0;
	std::vector<pid_t> children = children_of(daemon);
	if (sleeping_in(daemon, &pid) == SYS_wait4 && children.size() == 1 && children[0] == pid)
		return (pid_t)pid;
	return 0;
}

// ---- The lines the daemon prints ----

// The kernel pads a name with zero bytes to a multiple of 16; the line
// shows that length, not the name's.
std::string
record_line(const std::string &name, unsigned mask, const char *cookie = "0")
{
	size_t len = (name.size() + 1 + 15) / 16 * 16;
	char line[1024];
	snprintf(line, sizeof line,
	         "inotify : wfd == 1 cookie == %s len == %zu name == %s mask == %08x\n", cookie,
	         len, name.c_str(), mask);
	return line;
}

// The two records of a move share a cookie that the kernel picks.
std::string
moved_line(const std::string &name, unsigned mask)
{
	return record_line(name, mask, "*");
}

std::string
forwarding(const std::string &name)
{
	return "forwarding launcher " + name + "\n";
}

std::string
forwarding_symlink(const std::string &name)
{
	return "forwarding symlink launcher " + name + "\n";
}

std::string
cleanup(const std::string &name)
{
	return "cleanup launcher " + name + "\n";
}

// A file made and written in the watched directory.
std::string
written(const std::string &name)
{
	return record_line(name, IN_CREATE) + record_line(name, IN_CLOSE_WRITE) + forwarding(name);
}

// The daemon's standard error with every move cookie shown as "*" and
// without the lines of rm, which speaks for itself of a missing file.
std::string
daemon_lines(const std::string &err)
{
	std::istringstream in(err);
	std::string out, line;
	while (std::getline(in, line)) {
		if (line.rfind("rm: ", 0) == 0)
			continue;
		size_t at = line.find("cookie == ");
		if (line.rfind("inotify : ", 0) == 0 && at != std::string::npos) {
			at += 10;
			size_t end = line.find(' ', at);
			if (line.substr(at, end - at) != "0")
				line.replace(at, end - at, "*");
		}
		out += line + "\n";
	}
	return out;
}

// ---- A guest image in a root of its own ----

struct Guest {
	std::string root;

	Guest()
	{
		root = sandbox::make_root();
		sandbox::mount_tmpfs(root, "/opt/korvane");
		sandbox::mount_tmpfs(root, menu);
		sandbox::make_dirs(root, watched);
		sandbox::put_recorder(root, converter);
		sandbox::put_copy(root, daemon_path, sandbox::built("launcher-relayd"));
	}

	std::string at(const std::string &path) const
	{
		return sandbox::host_path(root, path);
	}
	std::string in_watched(const std::string &name) const
	{
		return at(watched + "/" + name);
	}

	sandbox::Child start(const std::vector<std::string> &args = {image, watched_arg}) const
	{
		std::vector<std::string> argv = {daemon_path};
		argv.insert(argv.end(), args.begin(), args.end());
		return sandbox::start(root, argv, {"PATH=/usr/bin:/bin"});
	}

	std::vector<sandbox::Record> runs() const
	{
		return sandbox::records(root, converter);
	}
	bool ran_for(const std::string &name) const
	{
		for (const sandbox::Record &r : runs())
			if (r.finished && r.argv.size() == 2 &&
			    r.argv[1] == watched_arg + "/" + name)
				return true;
		return false;
	}

	// Every converter run from now on waits until release(n).
	void hold_converter(int n) const
	{
		sandbox::put_file(root, converter + ".behaviour",
		                  "wait-file /tmp/go" + std::to_string(n) + "\n");
	}
	void release(int n) const
	{
		sandbox::put_file(root, "/tmp/go" + std::to_string(n), "");
	}
};

void
write_file(const std::string &path, const std::string &content, int flags = O_CREAT | O_TRUNC)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
	close(fd);
}

// Started and blocked in its wait for events, so the watch is in place.
::testing::AssertionResult
watching(sandbox::Child &d)
{
	if (sandbox::wait_until(
	        d, [&] { return waiting_for_events(d.pid); }, bound_ms))
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "the daemon never waited for events:\n" << d.err;
}

// Makes one last launcher, waits until it is relayed and the daemon waits
// again, and stops the daemon there. Anything the daemon still had to do
// for what came before comes first, records being handled in order.
// The bound is for the daemon's whole backlog. The record file of many
// runs is read only once the daemon's own lines say it is worth it.
void
stop_after_sentinel(const Guest &g, sandbox::Child &d, int bound = bound_ms)
{
	write_file(g.in_watched("zz-sentinel"), "");
	EXPECT_TRUE(sandbox::wait_until(
	    d,
	    [&] {
		    return d.err.find(forwarding("zz-sentinel")) != std::string::npos &&
		           waiting_for_events(d.pid) && g.ran_for("zz-sentinel");
	    },
	    bound))
	    << d.err.substr(d.err.size() - std::min<size_t>(d.err.size(), 4096));
	kill(d.pid, SIGTERM);
	sandbox::finish(d, bound_ms);
}

bool
runs_reach(const Guest &g, sandbox::Child &d, size_t n)
{
	return sandbox::wait_until(
	    d, [&] { return g.runs().size() == n; }, bound_ms);
}

// The converter holds the daemon on the launcher `first` until release(1);
// what happens meanwhile waits in the kernel's queue.
void
hold_on(const Guest &g, sandbox::Child &d, const std::string &first)
{
	g.hold_converter(1);
	write_file(g.in_watched(first), "");
	ASSERT_TRUE(runs_reach(g, d, 1)) << d.err;
}

// Has the daemon take what `meanwhile` does in one read: it comes while
// the converter holds the daemon on the launcher `first`. The converter
// then holds it again on the next launcher it forwards, until release(2).
void
in_one_read(const Guest &g, sandbox::Child &d, const std::string &first,
            const std::function<void()> &meanwhile)
{
	ASSERT_NO_FATAL_FAILURE(hold_on(g, d, first));
	meanwhile();
	g.hold_converter(2);
	g.release(1);
	ASSERT_TRUE(runs_reach(g, d, 2)) << d.err;
}

int
line_of(const std::string &file, const std::string &text, int nth)
{
	std::ifstream in(file);
	std::string line;
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(text) != std::string::npos && --nth == 0)
			return n;
	return -1;
}

std::string
slashes_to(size_t path_len, const std::string &tail = "")
{
	size_t composed = image_root.size() + 1 + watched_arg.size() + tail.size();
	return watched_arg + std::string(path_len - composed, '/') + tail;
}

TEST(LauncherRelayd, CommandLineAndSetUp)
{
	REQUIRE_SANDBOX();
	const std::string source = KORVANE_SOURCE_DIR "/launcher-relayd/launcher-relayd.cpp";
	auto report = [&](int nth) {
		int line = line_of(source, "require_arg(arg_n < argc);", nth);
		EXPECT_GT(line, 0);
		return "launcher-relayd: launcher-relayd/launcher-relayd.cpp:" +
		       std::to_string(line) +
		       ": int main(int, char**): Assertion `arg_n < argc' failed.\n"
		       "usage: launcher-relayd image-name watched-directory\n";
	};
	const std::string too_long =
	    "Failed to compose watched directory path: File name too long\n";
	struct Case {
		const char *what;
		std::vector<std::string> args;
		int code;
		std::string err;
	};
	const Case cases[] = {
	    {"no image name", {}, 2, report(1)},
	    {"no watched directory", {image}, 2, report(2)},
	    {"missing directory",
	     {image, "nope"},
	     1,
	     "Failed to add inotify event: No such file or directory\n"},
	    {"further arguments ignored", {image, watched_arg, "more", "args"}, 0, interrupted},
	    {"a path of 4095 characters is watched", {image, slashes_to(4095)}, 0, interrupted},
	    // Cut to 4095 characters this would name the watched directory.
	    {"a longer path is refused, not cut", {image, slashes_to(4096, "x")}, 1, too_long},
	    {"a long image name too", {std::string(4096, 'i'), watched_arg}, 1, too_long},
	};
	for (const Case &c : cases) {
		Guest g;
		sandbox::Child d = g.start(c.args);
		if (c.code == 0) {
			EXPECT_TRUE(watching(d)) << c.what;
			kill(d.pid, SIGTERM);
		}
		sandbox::finish(d, bound_ms);
		EXPECT_TRUE(WIFEXITED(d.status)) << c.what;
		EXPECT_EQ(WEXITSTATUS(d.status), c.code) << c.what;
		EXPECT_EQ(d.err, c.err) << c.what;
		EXPECT_EQ(d.out, "") << c.what;
	}
}

TEST(LauncherRelayd, HelpOrVersionAloneIsAnsweredOnStandardOutput)
{
	REQUIRE_SANDBOX();
	const std::pair<std::string, std::string> answers[] = {
	    {"--help", "usage: launcher-relayd image-name watched-directory\n"},
	    {"--version", "launcher-relayd " KORVANE_VERSION "\n"},
	};
	for (const auto &[word, first_line] : answers) {
		Guest g;
		sandbox::Child d = g.start({word});
		sandbox::finish(d, bound_ms);
		EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0) << word;
		EXPECT_EQ(d.out.substr(0, d.out.find('\n') + 1), first_line) << word;
		EXPECT_EQ(d.err, "") << word;
	}

	Guest full;
	sandbox::Options o;
	o.stdout_path = "/dev/full";
	sandbox::Result r = sandbox::run(full.root, {daemon_path, "--version"}, {}, o);
	EXPECT_EQ(r.code(), 1);
	EXPECT_EQ(r.err, "Failed to write to standard output: No space left on device\n");

	// Followed by a directory, the word is an image name like any other.
	Guest g;
	sandbox::make_dirs(g.root, "/opt/korvane/images/--help/" + watched_arg);
	sandbox::Child d = g.start({"--help", watched_arg});
	EXPECT_TRUE(watching(d));
	kill(d.pid, SIGTERM);
	sandbox::finish(d, bound_ms);
	EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0);
	EXPECT_EQ(d.err, interrupted);
	EXPECT_EQ(d.out, "");
}

TEST(LauncherRelayd, WatchesTheDirectoryForItsFiveEvents)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));
	std::string watches;
	for (int fd = 3; fd < 64; fd++)
		watches += proc_file(d.pid, "fdinfo/" + std::to_string(fd));
	EXPECT_NE(watches.find("inotify wd:1 "), std::string::npos) << watches;
	EXPECT_NE(watches.find(" mask:3c8 "), std::string::npos) << watches;
	EXPECT_EQ(watches.find("inotify wd:2 "), std::string::npos) << watches;
	kill(d.pid, SIGTERM);
	sandbox::finish(d, bound_ms);
}

// The C library's posix_spawn leaves its two internal signals ignored in
// the child, which no caller can change; every other signal must be at its
// default, SIGINT and SIGQUIT above all.
unsigned long long
ignored_but_libc_signals(const sandbox::Record &r)
{
	return std::stoull(r.sig_ignored, nullptr, 16) & ~(3ULL << 31);
}

struct Relay {
	const char *what;
	std::function<void(const Guest &)> before, act;
	std::string lines;
	std::vector<std::string> forwarded; // entry names, in order
	std::vector<std::string> gone;      // host copies removed
	std::vector<std::string> kept;      // host copies left
};

void
nothing(const Guest &)
{
}

const std::vector<std::string> odd_names = {
    "a b.desktop", "it's \"q\".desktop", "x;y.desktop", "$HOME.desktop",
    "-rf",         "`id` $(id) &|<>*?",  ".hidden",
};
// What a name split at its blanks or punctuation would remove.
const std::vector<std::string> decoys = {"a",         "b.desktop", "x",
                                         "y.desktop", "$HOME",     "HOME.desktop"};

std::vector<Relay>
relays()
{
	std::string names_written, names_deleted;
	for (const std::string &n : odd_names) {
		names_written += written(n);
		names_deleted += record_line(n, IN_DELETE) + cleanup(n);
	}
	// The longest names a directory holds, 255 bytes, some in two-byte
	// characters; and what a name cut by one byte would remove.
	auto longest = [](char c) { return std::string(247, c) + ".desktop"; };
	auto wide = [](char c) {
		std::string name(1, c);
		for (int i = 0; i < 127; i++)
			name += "\xc3\xa9";
		return name;
	};
	const std::string new_long = longest('l'), new_wide = wide('x');
	const std::string old_long = longest('o'), old_wide = wide('y');
	const std::string cut = old_long.substr(0, 254);

	return {
	    {"written and closed",
	     nothing,
	     [](const Guest &g) { write_file(g.in_watched("a.desktop"), "[Desktop Entry]\n"); },
	     written("a.desktop"),
	     {"a.desktop"},
	     {},
	     {}},
	    {"symbolic links, whatever they point to",
	     [](const Guest &g) { write_file(g.at(image_root + "/target"), "t"); },
	     [](const Guest &g) {
		     EXPECT_EQ(symlink("../../../target", g.in_watched("to-file.desktop").c_str()),
		               0);
		     EXPECT_EQ(symlink("/usr", g.in_watched("to-dir.desktop").c_str()), 0);
		     EXPECT_EQ(symlink("/nowhere", g.in_watched("dangling.desktop").c_str()), 0);
	     },
	     record_line("to-file.desktop", IN_CREATE) + forwarding_symlink("to-file.desktop") +
	         record_line("to-dir.desktop", IN_CREATE) + forwarding_symlink("to-dir.desktop") +
	         record_line("dangling.desktop", IN_CREATE) +
	         forwarding_symlink("dangling.desktop"),
	     {"to-file.desktop", "to-dir.desktop", "dangling.desktop"},
	     {},
	     {}},
	    {"a hard link is dropped",
	     [](const Guest &g) { write_file(g.at(image_root + "/hard"), "h"); },
	     [](const Guest &g) {
		     EXPECT_EQ(link(g.at(image_root + "/hard").c_str(),
		                    g.in_watched("hard.desktop").c_str()),
		               0);
	     },
	     record_line("hard.desktop", IN_CREATE),
	     {},
	     {},
	     {}},
	    {"moved in",
	     [](const Guest &g) { write_file(g.at(image_root + "/in.desktop"), "i"); },
	     [](const Guest &g) {
		     rename(g.at(image_root + "/in.desktop").c_str(),
		            g.in_watched("in.desktop").c_str());
	     },
	     moved_line("in.desktop", IN_MOVED_TO) + forwarding("in.desktop"),
	     {"in.desktop"},
	     {},
	     {}},
	    {"moved out and deleted, with and without a host copy",
	     [](const Guest &g) {
		     for (const char *n : {"out.desktop", "del.desktop", "orphan.desktop"})
			     write_file(g.in_watched(n), "o");
		     for (const char *n : {"out.desktop", "del.desktop", "other.desktop"})
			     write_file(g.at(menu + "/" + n), marked_copy);
	     },
	     [](const Guest &g) {
		     rename(g.in_watched("out.desktop").c_str(),
		            g.at(image_root + "/out.desktop").c_str());
		     unlink(g.in_watched("del.desktop").c_str());
		     unlink(g.in_watched("orphan.desktop").c_str());
	     },
	     moved_line("out.desktop", IN_MOVED_FROM) + cleanup("out.desktop") +
	         record_line("del.desktop", IN_DELETE) + cleanup("del.desktop") +
	         record_line("orphan.desktop", IN_DELETE) + cleanup("orphan.desktop"),
	     {},
	     {"out.desktop", "del.desktop"},
	     {"other.desktop"}},
	    {"renamed inside",
	     [](const Guest &g) {
		     write_file(g.in_watched("old.desktop"), "r");
		     write_file(g.at(menu + "/old.desktop"), marked_copy);
	     },
	     [](const Guest &g) {
		     rename(g.in_watched("old.desktop").c_str(),
		            g.in_watched("new.desktop").c_str());
	     },
	     moved_line("old.desktop", IN_MOVED_FROM) + cleanup("old.desktop") +
	         moved_line("new.desktop", IN_MOVED_TO) + forwarding("new.desktop"),
	     {"new.desktop"},
	     {"old.desktop"},
	     {}},
	    {"subdirectories and what happens in them",
	     [](const Guest &g) { sandbox::make_dirs(g.root, image_root + "/outside"); },
	     [](const Guest &g) {
		     mkdir(g.in_watched("sub").c_str(), 0755);
		     write_file(g.in_watched("sub/x.desktop"), "x");
		     EXPECT_EQ(symlink("/usr", g.in_watched("sub/l.desktop").c_str()), 0);
		     rename(g.in_watched("sub").c_str(), g.in_watched("sub2").c_str());
		     unlink(g.in_watched("sub2/x.desktop").c_str());
		     unlink(g.in_watched("sub2/l.desktop").c_str());
		     rmdir(g.in_watched("sub2").c_str());
		     rename(g.at(image_root + "/outside").c_str(), g.in_watched("came").c_str());
	     },
	     record_line("sub", IN_CREATE | IN_ISDIR) +
	         moved_line("sub", IN_MOVED_FROM | IN_ISDIR) +
	         moved_line("sub2", IN_MOVED_TO | IN_ISDIR) +
	         record_line("sub2", IN_DELETE | IN_ISDIR) +
	         moved_line("came", IN_MOVED_TO | IN_ISDIR),
	     {},
	     {},
	     {}},
	    {"odd names reach the converter as one argument each",
	     nothing,
	     [](const Guest &g) {
		     for (const std::string &n : odd_names)
			     write_file(g.in_watched(n), "n");
	     },
	     names_written,
	     odd_names,
	     {},
	     {}},
	    {"odd names reach rm as one argument each",
	     [](const Guest &g) {
		     for (const std::string &n : odd_names) {
			     write_file(g.in_watched(n), "n");
			     write_file(g.at(menu + "/" + n), marked_copy);
		     }
		     for (const std::string &n : decoys)
			     write_file(g.at(menu + "/" + n), "decoy");
	     },
	     [](const Guest &g) {
		     for (const std::string &n : odd_names)
			     unlink(g.in_watched(n).c_str());
	     },
	     names_deleted,
	     {},
	     odd_names,
	     decoys},
	    {"names of 255 bytes reach the converter and rm whole",
	     [=](const Guest &g) {
		     for (const std::string &n : {old_long, old_wide}) {
			     write_file(g.in_watched(n), "o");
			     write_file(g.at(menu + "/" + n), marked_copy);
		     }
		     write_file(g.at(menu + "/" + cut), "decoy");
	     },
	     [=](const Guest &g) {
		     write_file(g.in_watched(new_long), "l");
		     EXPECT_EQ(symlink("/usr", g.in_watched(new_wide).c_str()), 0);
		     unlink(g.in_watched(old_long).c_str());
		     unlink(g.in_watched(old_wide).c_str());
	     },
	     written(new_long) + record_line(new_wide, IN_CREATE) + forwarding_symlink(new_wide) +
	         record_line(old_long, IN_DELETE) + cleanup(old_long) +
	         record_line(old_wide, IN_DELETE) + cleanup(old_wide),
	     {new_long, new_wide},
	     {old_long, old_wide},
	     {cut}},
	    {"launchers present at start are left alone",
	     [](const Guest &g) {
		     write_file(g.in_watched("there.desktop"), "t");
		     EXPECT_EQ(symlink("/usr", g.in_watched("there-too.desktop").c_str()), 0);
	     },
	     nothing,
	     "",
	     {},
	     {},
	     {}},
	};
}

TEST(LauncherRelayd, RelaysWhatHappensInTheDirectory)
{
	REQUIRE_SANDBOX();
	for (const Relay &c : relays()) {
		Guest g;
		c.before(g);
		sandbox::Child d = g.start();
		ASSERT_TRUE(watching(d)) << c.what;
		c.act(g);
		stop_after_sentinel(g, d);

		EXPECT_EQ(d.status, 0) << c.what;
		EXPECT_EQ(daemon_lines(d.err), c.lines + written("zz-sentinel") + interrupted)
		    << c.what;
		std::vector<std::string> expected = c.forwarded, got;
		expected.push_back("zz-sentinel");
		for (const sandbox::Record &r : g.runs()) {
			ASSERT_EQ(r.argv.size(), 2u) << c.what;
			EXPECT_EQ(r.argv[0], converter) << c.what;
			EXPECT_EQ(r.argv[1].rfind(watched_arg + "/", 0), 0u) << c.what;
			got.push_back(r.argv[1].substr(watched_arg.size() + 1));
			// It starts clean and holds nothing of the daemon's.
			EXPECT_EQ(r.sig_blocked, "0000000000000000") << c.what;
			EXPECT_EQ(ignored_but_libc_signals(r), 0u) << c.what;
			EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2})) << c.what;
			EXPECT_EQ(r.env.size(), 1u) << c.what;
		}
		EXPECT_EQ(got, expected) << c.what;
		for (const std::string &n : c.gone)
			EXPECT_FALSE(sandbox::exists(g.root, menu + "/" + n))
			    << c.what << ": " << n;
		for (const std::string &n : c.kept)
			EXPECT_TRUE(sandbox::exists(g.root, menu + "/" + n)) << c.what << ": " << n;
	}
}

TEST(LauncherRelayd, EveryCloseAfterWritingForwardsAgain)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));
	// The kernel folds a record into an identical one not yet read, so
	// each close waits until the one before it is relayed.
	const std::string b = g.in_watched("b.desktop");
	write_file(b, "x");
	ASSERT_TRUE(runs_reach(g, d, 1));
	close(open(b.c_str(), O_RDONLY | O_CLOEXEC));
	write_file(b, "y", O_APPEND);
	ASSERT_TRUE(runs_reach(g, d, 2));
	close(open(b.c_str(), O_WRONLY | O_CLOEXEC));
	ASSERT_TRUE(runs_reach(g, d, 3));
	stop_after_sentinel(g, d);

	EXPECT_EQ(d.status, 0);
	const std::string again =
	    record_line("b.desktop", IN_CLOSE_WRITE) + forwarding("b.desktop");
	EXPECT_EQ(d.err,
	          written("b.desktop") + again + again + written("zz-sentinel") + interrupted);
	EXPECT_EQ(g.runs().size(), 4u);
}

TEST(LauncherRelayd, RmIsFoundOnTheSearchPath)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::put_recorder(g.root, "/usr/local/bin/rm");
	std::vector<std::string> argv = {daemon_path, image, watched_arg};
	sandbox::Child d = sandbox::start(g.root, argv, {"PATH=/usr/local/bin:/usr/bin:/bin"});
	ASSERT_TRUE(watching(d));
	write_file(g.in_watched("gone.desktop"), "");
	unlink(g.in_watched("gone.desktop").c_str());
	stop_after_sentinel(g, d);
	std::vector<sandbox::Record> rm = sandbox::records(g.root, "/usr/local/bin/rm");
	ASSERT_EQ(rm.size(), 1u) << d.err;
	EXPECT_EQ(rm[0].argv, (std::vector<std::string>{"rm", menu + "/gone.desktop"}));
	EXPECT_EQ(rm[0].env.at("PATH"), "/usr/local/bin:/usr/bin:/bin");
}

TEST(LauncherRelayd, EntriesThatCannotBeExaminedAreDropped)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));

	// A link comes and goes before its create record is handled: there
	// is nothing left to examine.
	in_one_read(g, d, "first.desktop", [&] {
		EXPECT_EQ(symlink("/usr", g.in_watched("brief.desktop").c_str()), 0);
		unlink(g.in_watched("brief.desktop").c_str());
		write_file(g.in_watched("second.desktop"), "");
	});

	// The watched directory is moved away before a new link's record is
	// handled: the watch follows it, its old path does not open.
	EXPECT_EQ(symlink("/usr", g.in_watched("late.desktop").c_str()), 0);
	ASSERT_EQ(rename(g.at(watched).c_str(), g.at(image_root + "/moved").c_str()), 0);
	g.release(2);
	ASSERT_TRUE(sandbox::wait_until(
	    d, [&] { return g.ran_for("second.desktop") && waiting_for_events(d.pid); }, bound_ms));
	kill(d.pid, SIGTERM);
	sandbox::finish(d, bound_ms);

	EXPECT_EQ(d.status, 0);
	EXPECT_EQ(daemon_lines(d.err),
	          written("first.desktop") + record_line("brief.desktop", IN_CREATE) +
	              "Failed to do stat (" + watched + "/brief.desktop)\n" +
	              record_line("brief.desktop", IN_DELETE) + cleanup("brief.desktop") +
	              written("second.desktop") + record_line("late.desktop", IN_CREATE) +
	              "failed to do open(" + watched + ", O_DIRECTORY)\n" + interrupted);
}

TEST(LauncherRelayd, StopWhileIdle)
{
	REQUIRE_SANDBOX();
	for (int sig : {SIGTERM, SIGINT}) {
		Guest g;
		sandbox::Child d = g.start();
		ASSERT_TRUE(watching(d)) << strsignal(sig);
		kill(d.pid, sig);
		sandbox::finish(d, bound_ms);
		EXPECT_EQ(d.status, 0) << strsignal(sig);
		EXPECT_EQ(d.err, interrupted) << strsignal(sig);
		EXPECT_TRUE(g.runs().empty()) << strsignal(sig);
	}
}

TEST(LauncherRelayd, SigtermWhileTheConverterRunsEndsAfterThatRead)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));

	// The converter holds the daemon on b, with c still to come in the
	// same read.
	in_one_read(g, d, "a.desktop", [&] {
		write_file(g.in_watched("b.desktop"), "");
		write_file(g.in_watched("c.desktop"), "");
	});

	kill(d.pid, SIGTERM);
	// The signal is taken and the daemon waits on for the same child: a
	// daemon that took the interrupted wait for the child's end would have
	// gone on to c and have two children.
	EXPECT_TRUE(sandbox::wait_until(
	    d, [&] { return !signal_in(d.pid, "ShdPnd", SIGTERM) && waited_child(d.pid) != 0; },
	    bound_ms))
	    << d.err;
	EXPECT_FALSE(g.runs()[1].finished);
	g.release(2);
	sandbox::finish(d, bound_ms);

	EXPECT_EQ(d.status, 0);
	// No further wait, so no interrupted read.
	EXPECT_EQ(daemon_lines(d.err),
	          written("a.desktop") + written("b.desktop") + written("c.desktop"));
	std::vector<sandbox::Record> runs = g.runs();
	ASSERT_EQ(runs.size(), 3u);
	for (const sandbox::Record &r : runs)
		EXPECT_TRUE(r.finished);
	EXPECT_EQ(runs[2].argv.at(1), watched_arg + "/c.desktop");
}

TEST(LauncherRelayd, SigintAndSigquitWhileTheConverterRunsAreIgnored)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));
	ASSERT_NO_FATAL_FAILURE(hold_on(g, d, "a.desktop"));
	EXPECT_TRUE(signal_in(d.pid, "SigIgn", SIGINT));
	EXPECT_TRUE(signal_in(d.pid, "SigIgn", SIGQUIT));
	kill(d.pid, SIGINT);
	kill(d.pid, SIGQUIT);
	g.release(1);

	// It carries on, with its own handling of both back; SIGINT stops it
	// again once it waits for events.
	write_file(g.in_watched("zz-sentinel"), "");
	ASSERT_TRUE(sandbox::wait_until(
	    d, [&] { return g.ran_for("zz-sentinel") && waiting_for_events(d.pid); }, bound_ms))
	    << d.err;
	EXPECT_TRUE(signal_in(d.pid, "SigCgt", SIGINT));
	EXPECT_FALSE(signal_in(d.pid, "SigIgn", SIGQUIT));
	kill(d.pid, SIGINT);
	sandbox::finish(d, bound_ms);
	EXPECT_EQ(d.status, 0);
	EXPECT_EQ(daemon_lines(d.err), written("a.desktop") + written("zz-sentinel") + interrupted);
}

TEST(LauncherRelayd, StopSignalStorm)
{
	REQUIRE_SANDBOX();
	Guest g;
	unsigned seed = std::random_device()();
	std::mt19937 random(seed);
	for (int i = 0; i < 60; i++) {
		sandbox::Child d = g.start();
		// Before its handlers are in place a stop signal ends it as it
		// would end any program.
		ASSERT_TRUE(sandbox::wait_until(
		    d,
		    [&] {
			    return signal_in(d.pid, "SigCgt", SIGTERM) &&
			           signal_in(d.pid, "SigCgt", SIGINT);
		    },
		    bound_ms))
		    << d.err;
		// Launchers keep it busy, so the signal may come while it waits,
		// reads, handles records or waits for the converter.
		for (unsigned n = random() % 4; n > 0; n--)
			write_file(
			    g.in_watched("storm-" + std::to_string(i) + "-" + std::to_string(n)),
			    "");
		// Picks the moment of the signal; waits for nothing.
		struct timespec jitter = {0, (long)(random() % 3000) * 1000};
		nanosleep(&jitter, nullptr);
		kill(d.pid, SIGTERM);
		if (random() % 2)
			kill(d.pid, SIGTERM);
		sandbox::finish(d, bound_ms);
		ASSERT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0)
		    << "start " << i << ", seed " << seed << ", status " << d.status << "\n"
		    << d.err;
	}
}

TEST(LauncherRelayd, WalkThroughWithTheImagesConverter)
{
	REQUIRE_SANDBOX();
	Guest g;
	sandbox::put_copy(g.root, converter, sandbox::built("app-launcher-convert"));
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));

	const std::string launcher =
	    "[Desktop Entry]\nType=Application\nName=Foo\nExec=/usr/bin/foo --new %U\n";
	write_file(g.in_watched("foo.desktop"), launcher);
	const std::string host_copy = "[Desktop Entry]\nX-Korvane-Guest-Image=deb8\n"
	                              "Type=Application\nName=Foo\nExec=" +
	                              image_root + "/.korvane/guest-exec /usr/bin/foo --new %U\n";
	EXPECT_TRUE(sandbox::wait_until(
	    d, [&] { return sandbox::slurp(g.root, menu + "/foo.desktop") == host_copy; },
	    bound_ms))
	    << d.err;

	unlink(g.in_watched("foo.desktop").c_str());
	EXPECT_TRUE(sandbox::wait_until(
	    d, [&] { return !sandbox::exists(g.root, menu + "/foo.desktop"); }, bound_ms))
	    << d.err;
	ASSERT_TRUE(watching(d));
	kill(d.pid, SIGTERM);
	sandbox::finish(d, bound_ms);
	EXPECT_EQ(d.status, 0);
	EXPECT_EQ(d.err, written("foo.desktop") + record_line("foo.desktop", IN_DELETE) +
	                     cleanup("foo.desktop") + interrupted);
}

// A launcher that leaves the guest takes the host's file of its name along
// only when that file is missing (rm says so) or a launcher made for a
// guest; the host's own launcher, or anything that is not a regular file,
// stays, and the daemon says so.
TEST(LauncherRelayd, CleanUpLeavesTheHostsOwnFilesAlone)
{
	REQUIRE_SANDBOX();
	const std::string own = "[Desktop Entry]\nType=Application\nName=Host\nExec=host\n";
	const std::string left_alone = "leaving /usr/share/applications/foo.desktop alone: not a "
	                               "launcher made for a guest\n";
	struct Case {
		const char *what;
		std::function<void(const Guest &)> host;
		bool rm_runs;
	};
	const Case cases[] = {
	    {"missing", [](const Guest &) {}, true},
	    {"marked", [](const Guest &g) { write_file(g.at(menu + "/foo.desktop"), marked_copy); },
	     true},
	    {"unmarked", [&](const Guest &g) { write_file(g.at(menu + "/foo.desktop"), own); },
	     false},
	    {"the key only inside a value",
	     [&](const Guest &g) {
		     write_file(g.at(menu + "/foo.desktop"),
		                own + "Comment=X-Korvane-Guest-Image=deb8\n");
	     },
	     false},
	    {"a link to a marked file",
	     [](const Guest &g) {
		     write_file(g.at("/srv/marked.desktop"), marked_copy);
		     EXPECT_EQ(symlink("/srv/marked.desktop", g.at(menu + "/foo.desktop").c_str()),
		               0);
	     },
	     false},
	    {"a FIFO",
	     [](const Guest &g) {
		     EXPECT_EQ(mkfifo(g.at(menu + "/foo.desktop").c_str(), 0644), 0);
	     },
	     false},
	};
	for (const Case &c : cases) {
		Guest g;
		sandbox::put_recorder(g.root, "/usr/local/bin/rm");
		write_file(g.in_watched("foo.desktop"), "");
		c.host(g);
		struct stat before = {};
		lstat(g.at(menu + "/foo.desktop").c_str(), &before);
		std::vector<std::string> argv = {daemon_path, image, watched_arg};
		sandbox::Child d =
		    sandbox::start(g.root, argv, {"PATH=/usr/local/bin:/usr/bin:/bin"});
		ASSERT_TRUE(watching(d)) << c.what;
		unlink(g.in_watched("foo.desktop").c_str());
		stop_after_sentinel(g, d);

		EXPECT_EQ(d.status, 0) << c.what;
		EXPECT_EQ(d.err, record_line("foo.desktop", IN_DELETE) + cleanup("foo.desktop") +
		                     (c.rm_runs ? "" : left_alone) + written("zz-sentinel") +
		                     interrupted)
		    << c.what;
		std::vector<sandbox::Record> rm = sandbox::records(g.root, "/usr/local/bin/rm");
		EXPECT_EQ(rm.size(), c.rm_runs ? 1u : 0u) << c.what;
		if (!c.rm_runs) {
			struct stat after = {};
			EXPECT_EQ(lstat(g.at(menu + "/foo.desktop").c_str(), &after), 0) << c.what;
			EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
		}
	}
}

// ---- Faults: more than a read, more than the queue, and worse ----

// Long outputs compared a line at a time, so that a failure shows where
// they part rather than megabytes of both.
::testing::AssertionResult
same_lines(const std::string &got, const std::string &expected)
{
	std::istringstream g(got), e(expected);
	std::string gl, el;
	for (int n = 1;; n++) {
		bool more_g = (bool)std::getline(g, gl), more_e = (bool)std::getline(e, el);
		if (!more_g && !more_e)
			return ::testing::AssertionSuccess();
		if (more_g != more_e || gl != el)
			return ::testing::AssertionFailure()
			       << "line " << n << ": got "
			       << (more_g ? "\"" + gl + "\"" : "the end") << ", expected "
			       << (more_e ? "\"" + el + "\"" : "the end");
	}
}

std::vector<std::string>
forwarded_names(const Guest &g)
{
	std::vector<std::string> out;
	for (const sandbox::Record &r : g.runs())
		out.push_back(r.argv.size() == 2 ? r.argv[1].substr(watched_arg.size() + 1) : "?");
	return out;
}

// How many events the kernel queues for one inotify instance; beyond that
// it drops them and queues one overflow record instead. Not a setting of
// a mount namespace: the tests read it and never change it.
int
max_queued_events()
{
	std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
	int n = 0;
	in >> n;
	return n;
}

// Time for the daemon to start a converter for each of thousands of
// records, in the sanitizer build too.
const int backlog_bound_ms = 120000;

TEST(LauncherRelayd, ABurstThatTheQueueHoldsIsRelayedWhole)
{
	REQUIRE_SANDBOX();
	// Each launcher is two records, all of them waiting in the queue
	// while the converter holds the daemon.
	const int burst = std::min(3000, max_queued_events() / 2 - 8);
	ASSERT_GT(burst, 0);
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));
	ASSERT_NO_FATAL_FAILURE(hold_on(g, d, "first.desktop"));

	std::string lines = written("first.desktop");
	std::vector<std::string> names = {"first.desktop"};
	char name[64];
	for (int i = 0; i < burst; i++) {
		snprintf(name, sizeof name, "burst-%04d.desktop", i);
		write_file(g.in_watched(name), "");
		lines += written(name);
		names.push_back(name);
	}
	g.release(1);
	stop_after_sentinel(g, d, backlog_bound_ms);

	EXPECT_EQ(d.status, 0);
	EXPECT_TRUE(same_lines(d.err, lines + written("zz-sentinel") + interrupted));
	names.push_back("zz-sentinel");
	EXPECT_EQ(forwarded_names(g), names);
}

TEST(LauncherRelayd, AnOverflowIsPrintedAndWhatItDroppedStaysLost)
{
	REQUIRE_SANDBOX();
	const int queue = max_queued_events();
	ASSERT_GT(queue, 0);
	Guest g;
	sandbox::Child d = g.start();
	ASSERT_TRUE(watching(d));
	ASSERT_NO_FATAL_FAILURE(hold_on(g, d, "first.desktop"));

	// A subdirectory made and removed over and over fills the queue with
	// records that the daemon only prints; the kernel folds none of them
	// into the one before, which differs. The queue holds the first ones,
	// then the overflow record; the rest, and the launcher, are dropped.
	const std::string sub = g.in_watched("sub");
	std::string lines = written("first.desktop");
	for (int event = 0; event < queue + 100; event++) {
		bool made = event % 2 == 0;
		ASSERT_EQ(made ? mkdir(sub.c_str(), 0755) : rmdir(sub.c_str()), 0);
		if (event < queue)
			lines += record_line("sub", (made ? IN_CREATE : IN_DELETE) | IN_ISDIR);
	}
	write_file(g.in_watched("lost.desktop"), "");
	const std::string overflow =
	    "inotify : wfd == -1 cookie == 0 len == 0 name == (null) mask == 00004000\n";
	lines += overflow;
	g.release(1);
	// Until the daemon has read the overflow record the queue is full, and
	// the sentinel would be dropped too.
	ASSERT_TRUE(sandbox::wait_until(
	    d, [&] { return d.err.find(overflow) != std::string::npos; }, backlog_bound_ms));
	stop_after_sentinel(g, d);

	EXPECT_EQ(d.status, 0);
	EXPECT_TRUE(same_lines(d.err, lines + written("zz-sentinel") + interrupted));
	EXPECT_EQ(forwarded_names(g), (std::vector<std::string>{"first.desktop", "zz-sentinel"}));
}

bool
still_watches(pid_t daemon)
{
	for (int fd = 0; fd < 64; fd++)
		if (proc_file(daemon, "fdinfo/" + std::to_string(fd)).find("inotify wd:") !=
		    std::string::npos)
			return true;
	return false;
}

TEST(LauncherRelayd, TheWatchedDirectoryGoesAway)
{
	REQUIRE_SANDBOX();
	// The kernel says that the watch is gone whatever the mask asked for;
	// it says why only for an unmount, as the mask leaves out a deletion
	// of the directory itself.
	const std::string removed =
	    "inotify : wfd == 1 cookie == 0 len == 0 name == (null) mask == 00008000\n";
	const std::string unmounted =
	    "inotify : wfd == 1 cookie == 0 len == 0 name == (null) mask == 40002000\n";
	struct Case {
		const char *what;
		std::function<void(const Guest &)> before, remove;
		std::string lines;
	};
	const Case cases[] = {
	    {"deleted, with a launcher in it",
	     [](const Guest &g) { write_file(g.in_watched("a.desktop"), "a"); },
	     [](const Guest &g) {
		     unlink(g.in_watched("a.desktop").c_str());
		     ASSERT_EQ(rmdir(g.at(watched).c_str()), 0);
		     // The same path again is another directory.
		     ASSERT_EQ(mkdir(g.at(watched).c_str(), 0755), 0);
	     },
	     record_line("a.desktop", IN_DELETE) + cleanup("a.desktop") + removed},
	    {"its file system unmounted",
	     [](const Guest &g) { sandbox::mount_tmpfs(g.root, watched); },
	     [](const Guest &g) { ASSERT_EQ(umount2(g.at(watched).c_str(), 0), 0); },
	     unmounted + removed},
	};
	for (const Case &c : cases) {
		Guest g;
		c.before(g);
		sandbox::Child d = g.start();
		ASSERT_TRUE(watching(d)) << c.what;
		c.remove(g);
		// It prints the records, has no watch left and waits on.
		EXPECT_TRUE(sandbox::wait_until(
		    d,
		    [&] {
			    return daemon_lines(d.err) == c.lines && !still_watches(d.pid) &&
			           waiting_for_events(d.pid);
		    },
		    bound_ms))
		    << c.what << ":\n"
		    << d.err;
		write_file(g.in_watched("after.desktop"), "");
		kill(d.pid, SIGTERM);
		sandbox::finish(d, bound_ms);
		EXPECT_EQ(d.status, 0) << c.what;
		EXPECT_EQ(daemon_lines(d.err), c.lines + interrupted) << c.what;
		EXPECT_TRUE(g.runs().empty()) << c.what;
	}
}

TEST(LauncherRelayd, AConverterThatHangsIsWaitedForUntilKilled)
{
	REQUIRE_SANDBOX();
	for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
		Guest g;
		sandbox::Child d = g.start();
		ASSERT_TRUE(watching(d)) << strsignal(sig);
		ASSERT_NO_FATAL_FAILURE(hold_on(g, d, "a.desktop")); // never released
		write_file(g.in_watched("b.desktop"), "");
		pid_t hung = 0;
		ASSERT_TRUE(sandbox::wait_until(
		    d, [&] { return (hung = waited_child(d.pid)) != 0; }, bound_ms))
		    << strsignal(sig);
		sandbox::put_file(g.root, converter + ".behaviour", "");
		kill(hung, sig);
		stop_after_sentinel(g, d);

		EXPECT_EQ(d.status, 0) << strsignal(sig);
		EXPECT_EQ(daemon_lines(d.err), written("a.desktop") + written("b.desktop") +
		                                   written("zz-sentinel") + interrupted)
		    << strsignal(sig);
		std::vector<sandbox::Record> runs = g.runs();
		ASSERT_EQ(runs.size(), 3u) << strsignal(sig);
		EXPECT_FALSE(runs[0].finished) << strsignal(sig);
		EXPECT_TRUE(runs[1].finished && runs[2].finished) << strsignal(sig);
	}
}

// However the caller leaves signals and descriptors, every program the
// daemon starts gets no blocked signal, no ignored one, and exactly the
// descriptors the caller passed in: none of the daemon's, even where one
// of its own took a number the caller left free.
TEST(LauncherRelayd, StartedProgramsGetTheCallersDescriptorsAndCleanSignals)
{
	REQUIRE_SANDBOX();
	const std::vector<int> harsh = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,
	                                SIGCHLD, SIGPIPE, SIGUSR1};
	struct Case {
		const char *what;
		sandbox::Options opts;
	};
	std::vector<Case> cases(2);
	cases[0].what = "signals blocked and ignored";
	cases[0].opts.blocked_signals = harsh;
	cases[0].opts.ignored_signals = harsh;
	cases[1].what = "standard input closed";
	cases[1].opts.stdin_closed = true;
	for (Case &c : cases) {
		Guest g;
		sandbox::put_recorder(g.root, "/usr/local/bin/rm");
		write_file(g.in_watched("old.desktop"), "");
		int passed = open(g.at("/tmp/passed").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		ASSERT_GE(passed, 0);
		c.opts.extra_fds = {passed};
		std::vector<std::string> argv = {daemon_path, image, watched_arg};
		sandbox::Child d =
		    sandbox::start(g.root, argv, {"PATH=/usr/local/bin:/usr/bin:/bin"}, c.opts);
		close(passed);
		ASSERT_TRUE(watching(d)) << c.what;
		write_file(g.in_watched("a.desktop"), "");
		EXPECT_EQ(symlink("/usr", g.in_watched("l.desktop").c_str()), 0);
		unlink(g.in_watched("old.desktop").c_str());
		stop_after_sentinel(g, d);
		EXPECT_EQ(d.status, 0) << c.what;
		EXPECT_EQ(d.err, written("a.desktop") + record_line("l.desktop", IN_CREATE) +
		                     forwarding_symlink("l.desktop") +
		                     record_line("old.desktop", IN_DELETE) +
		                     cleanup("old.desktop") + written("zz-sentinel") + interrupted)
		    << c.what;

		std::vector<int> fds = {0, 1, 2, passed};
		if (c.opts.stdin_closed)
			fds.erase(fds.begin());
		std::vector<sandbox::Record> runs = g.runs();
		std::vector<sandbox::Record> rm = sandbox::records(g.root, "/usr/local/bin/rm");
		EXPECT_EQ(runs.size(), 3u) << c.what;
		EXPECT_EQ(rm.size(), 1u) << c.what;
		runs.insert(runs.end(), rm.begin(), rm.end());
		for (const sandbox::Record &r : runs) {
			EXPECT_EQ(r.sig_blocked, "0000000000000000") << c.what << ": " << r.argv[0];
			EXPECT_EQ(ignored_but_libc_signals(r), 0u) << c.what << ": " << r.argv[0];
			EXPECT_EQ(r.fds, fds) << c.what << ": " << r.argv[0];
		}
	}
}

} // namespace
