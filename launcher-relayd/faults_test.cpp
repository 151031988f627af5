// The daemon when things go wrong: entries gone before they are looked at,
// more records than a read or the queue holds, the directory gone, a
// converter that never ends.
#include "relay_root.h"

namespace
{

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
	// It would relay nothing more: it says so and ends, rather than wait
	// on with no watch, so that its unit shows it and can start it again.
	const std::string gone = "the watch on " + watched +
	                         " is gone: the directory was removed or its file system "
	                         "unmounted; stopping\n";
	for (const Case &c : cases) {
		Guest g;
		c.before(g);
		sandbox::Child d = g.start();
		ASSERT_TRUE(watching(d)) << c.what;
		c.remove(g);
		sandbox::finish(d, bound_ms);
		EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 3) << c.what;
		EXPECT_EQ(daemon_lines(d.err), c.lines + gone) << c.what;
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

} // namespace
