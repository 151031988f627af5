// The daemon as a whole process, in a root of its own: what it relays and
// to which programs, and every line it prints.
#include "relay_root.h"

#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

TEST(LauncherRelayd, CommandLineAndSetUp)
{
	REQUIRE_SANDBOX();
	const std::string source = KORVANE_SOURCE_DIR "/launcher-relayd/launcher-relayd.cpp";
	auto report = [&](int nth) {
		int line = line_of(source, "require_arg(arg_n < argc, USAGE);", nth);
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

// A service manager that asks to be told (NOTIFY_SOCKET) hears READY=1
// once the watch is in place, and nothing before: the unit runs the
// catch-up only then. The abstract form of the address works too.
TEST(LauncherRelayd, TellsTheServiceManagerOnceTheWatchIsInPlace)
{
	REQUIRE_SANDBOX();
	for (const std::string address : {"/tmp/notify", "@korvane-relay-test-notify"}) {
		Guest g;
		int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(sock, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		std::string bound =
		    address[0] == '@' ? std::string(1, '\0') + address.substr(1) : g.at(address);
		memcpy(addr.sun_path, bound.data(), bound.size());
		ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr),
		               (socklen_t)(offsetof(struct sockaddr_un, sun_path) + bound.size())),
		          0)
		    << address;
		std::vector<std::string> argv = {daemon_path, image, watched_arg};
		sandbox::Child d = sandbox::start(
		    g.root, argv, {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + address});
		struct pollfd p = {sock, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, bound_ms), 1) << address << ": no message\n" << d.err;
		char buf[64] = {};
		ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
		EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "READY=1") << address;
		EXPECT_TRUE(still_watches(d.pid)) << address;
		EXPECT_TRUE(watching(d)) << address;
		kill(d.pid, SIGTERM);
		sandbox::finish(d, bound_ms);
		EXPECT_EQ(d.status, 0) << address;
		EXPECT_EQ(d.err, interrupted) << address;
		close(sock);
	}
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

// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), each record's line is marked as debugging ("<7>"),
// which the unit keeps out of the journal; every other line, and every
// line on any other standard error, is as it was. The shell names the
// pipe the test reads as the journal's stream, or says something else.
TEST(LauncherRelayd, RecordLinesAreDebuggingInTheJournalOnly)
{
	REQUIRE_SANDBOX();
	const std::string own_pipe = "$(stat -L -c %d:%i - <&2)";
	const struct {
		std::string stream, prefix;
	} cases[] = {
	    {own_pipe, "<7>"},    {"", ""},    {own_pipe + "0", ""},
	    {own_pipe + ":", ""}, {"1:1", ""}, {"nonsense", ""},
	};
	for (const auto &c : cases) {
		Guest g;
		sandbox::Child d =
		    sandbox::start(g.root,
		                   {"/bin/sh", "-c",
		                    "JOURNAL_STREAM=" + c.stream + " exec " + daemon_path + " " +
		                        image + " " + watched_arg},
		                   {"PATH=/usr/bin:/bin"});
		ASSERT_TRUE(watching(d)) << c.stream;
		stop_after_sentinel(g, d);
		EXPECT_EQ(d.status, 0) << c.stream;
		EXPECT_EQ(d.err, c.prefix + record_line("zz-sentinel", IN_CREATE) + c.prefix +
		                     record_line("zz-sentinel", IN_CLOSE_WRITE) +
		                     forwarding("zz-sentinel") + interrupted)
		    << c.stream;
	}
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
// only when that file is missing (rm says so) or a launcher made for this
// image; the host's own launcher, another image's, or anything that is
// not a regular file, stays, and the daemon says so.
TEST(LauncherRelayd, CleanUpLeavesTheHostsOwnFilesAlone)
{
	REQUIRE_SANDBOX();
	const std::string own = "[Desktop Entry]\nType=Application\nName=Host\nExec=host\n";
	const std::string left_alone = "leaving /usr/share/applications/foo.desktop alone: not a "
	                               "launcher made for a guest\n";
	const std::string another_image = "leaving /usr/share/applications/foo.desktop alone: a "
	                                  "launcher made for another guest image\n";
	struct Case {
		const char *what;
		std::function<void(const Guest &)> host;
		bool rm_runs;
		std::string said = "";
	};
	auto marked_for = [](const std::string &value) {
		return [=](const Guest &g) {
			write_file(g.at(menu + "/foo.desktop"),
			           "[Desktop Entry]\nX-Korvane-Guest-Image=" + value +
			               "\nName=x\n");
		};
	};
	const Case cases[] = {
	    {"missing", [](const Guest &) {}, true},
	    {"marked", [](const Guest &g) { write_file(g.at(menu + "/foo.desktop"), marked_copy); },
	     true},
	    {"marked for another image", marked_for("deb8-other"), false, another_image},
	    {"marked for an image whose name this one starts with", marked_for("deb"), false,
	     another_image},
	    {"unmarked", [&](const Guest &g) { write_file(g.at(menu + "/foo.desktop"), own); },
	     false, left_alone},
	    {"the key only inside a value",
	     [&](const Guest &g) {
		     write_file(g.at(menu + "/foo.desktop"),
		                own + "Comment=X-Korvane-Guest-Image=deb8\n");
	     },
	     false, left_alone},
	    {"a link to a marked file",
	     [](const Guest &g) {
		     write_file(g.at("/srv/marked.desktop"), marked_copy);
		     EXPECT_EQ(symlink("/srv/marked.desktop", g.at(menu + "/foo.desktop").c_str()),
		               0);
	     },
	     false, left_alone},
	    {"a FIFO",
	     [](const Guest &g) {
		     EXPECT_EQ(mkfifo(g.at(menu + "/foo.desktop").c_str(), 0644), 0);
	     },
	     false, left_alone},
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
		                     c.said + written("zz-sentinel") + interrupted)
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

} // namespace
