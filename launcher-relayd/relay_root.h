// The launcher relay daemon in a root of its own, for its process tests: a
// guest image with a recording converter, the daemon started in it, and
// the lines it prints. What the daemon is doing comes from proc_watch.h.
#pragma once

#include "proc_watch.h"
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

#include <gtest/gtest.h>

inline const std::string image = "deb8";
inline const std::string image_root = "/opt/korvane/images/deb8";
inline const std::string watched_arg = "usr/share/applications";
inline const std::string watched = image_root + "/" + watched_arg;
inline const std::string converter = image_root + "/.korvane/app-launcher-convert";
inline const std::string menu = "/usr/share/applications";
inline const std::string daemon_path = "/usr/sbin/launcher-relayd";
inline const std::string interrupted = "Failed to read from inotify fd: Interrupted system call\n";
inline const int bound_ms = 20000;
// A host copy that the image's converter made: the daemon may remove it.
inline const std::string marked_copy = "[Desktop Entry]\nX-Korvane-Guest-Image=deb8\nName=x\n";

// ---- The lines the daemon prints ----

// The kernel pads a name with zero bytes to a multiple of 16; the line
// shows that length, not the name's.
inline std::string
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
inline std::string
moved_line(const std::string &name, unsigned mask)
{
	return record_line(name, mask, "*");
}

inline std::string
forwarding(const std::string &name)
{
	return "forwarding launcher " + name + "\n";
}

inline std::string
forwarding_symlink(const std::string &name)
{
	return "forwarding symlink launcher " + name + "\n";
}

inline std::string
cleanup(const std::string &name)
{
	return "cleanup launcher " + name + "\n";
}

// A file made and written in the watched directory.
inline std::string
written(const std::string &name)
{
	return record_line(name, IN_CREATE) + record_line(name, IN_CLOSE_WRITE) + forwarding(name);
}

// The daemon's standard error with every move cookie shown as "*" and
// without the lines of rm, which speaks for itself of a missing file.
inline std::string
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

inline void
write_file(const std::string &path, const std::string &content, int flags = O_CREAT | O_TRUNC)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
	close(fd);
}

// Started and blocked in its wait for events, so the watch is in place.
inline ::testing::AssertionResult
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
inline void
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

inline bool
runs_reach(const Guest &g, sandbox::Child &d, size_t n)
{
	return sandbox::wait_until(
	    d, [&] { return g.runs().size() == n; }, bound_ms);
}

// The converter holds the daemon on the launcher `first` until release(1);
// what happens meanwhile waits in the kernel's queue.
inline void
hold_on(const Guest &g, sandbox::Child &d, const std::string &first)
{
	g.hold_converter(1);
	write_file(g.in_watched(first), "");
	ASSERT_TRUE(runs_reach(g, d, 1)) << d.err;
}

// Has the daemon take what `meanwhile` does in one read: it comes while
// the converter holds the daemon on the launcher `first`. The converter
// then holds it again on the next launcher it forwards, until release(2).
inline void
in_one_read(const Guest &g, sandbox::Child &d, const std::string &first,
            const std::function<void()> &meanwhile)
{
	ASSERT_NO_FATAL_FAILURE(hold_on(g, d, first));
	meanwhile();
	g.hold_converter(2);
	g.release(1);
	ASSERT_TRUE(runs_reach(g, d, 2)) << d.err;
}

inline int
line_of(const std::string &file, const std::string &text, int nth)
{
	std::ifstream in(file);
	std::string line;
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(text) != std::string::npos && --nth == 0)
			return n;
	return -1;
}

inline std::string
slashes_to(size_t path_len, const std::string &tail = "")
{
	size_t composed = image_root.size() + 1 + watched_arg.size() + tail.size();
	return watched_arg + std::string(path_len - composed, '/') + tail;
}

// The C library's posix_spawn leaves its two internal signals ignored in
// the child, which no caller can change; every other signal must be at its
// default, SIGINT and SIGQUIT above all.
inline unsigned long long
ignored_but_libc_signals(const sandbox::Record &r)
{
	return std::stoull(r.sig_ignored, nullptr, 16) & ~(3ULL << 31);
}
