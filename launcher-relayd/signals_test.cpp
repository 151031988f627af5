// The daemon and signals: how it stops, what its converter gets while it
// waits for one, and the signals and descriptors its programs start with.
#include "relay_root.h"

namespace
{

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
