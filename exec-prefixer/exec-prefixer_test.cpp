// The filter as a whole process: bytes in, bytes out, status.
#include "sandbox.h"

#include <string>

namespace
{

// One argument containing blanks: the filter writes it as a single prefix.
const std::string nice = "/usr/bin/nice -n 10";

// Runs the built exec-prefixer from "/" with input as its standard input and args after the
// program name.
sandbox::Result
filter(const std::string &input, const std::vector<std::string> &args)
{
	sandbox::Options o;
	o.stdin_data = input;
	std::vector<std::string> argv = {sandbox::built("exec-prefixer")};
	argv.insert(argv.end(), args.begin(), args.end());
	return sandbox::run("/", argv, {}, o);
}

struct Case {
	const char *name;
	std::string in, out;
};

TEST(ExecPrefixer, RewritesCommandLinesOnly)
{
	const std::string P = nice + " ";
	const Case cases[] = {
	    {"worked example",
	     "  ExecStart=-/usr/sbin/exampled --foreground\n"
	     "ExecStartPre=/bin/true\n"
	     "ExecStop = /bin/kill $MAINPID\n"
	     "Description=Example daemon\n",
	     "ExecStart=-" + P +
	         "/usr/sbin/exampled --foreground\n"
	         "ExecStartPre=" +
	         P +
	         "/bin/true\n"
	         "ExecStop = " +
	         P +
	         "/bin/kill $MAINPID\n"
	         "Description=Example daemon\n"},
	    {"leading tab dropped", "\tExecReload=/bin/true\n", "ExecReload=" + P + "/bin/true\n"},
	    {"blanks kept on other lines", "  \n  # ExecStart=/x\n\t\n",
	     "  \n  # ExecStart=/x\n\t\n"},
	    {"last line without line feed", "[Service]\nExecStart=/bin/x",
	     "[Service]\nExecStart=" + P + "/bin/x"},
	    {"empty assignment", "ExecStart=\n", "ExecStart=" + P + "\n"},
	    {"case matters", "execstart=/bin/x\nEXECSTART=/bin/x\n",
	     "execstart=/bin/x\nEXECSTART=/bin/x\n"},
	    {"key off the key position", "#ExecStart=/x\nX=ExecStart=/x\n;ExecStop=/y\n",
	     "#ExecStart=/x\nX=ExecStart=/x\n;ExecStop=/y\n"},
	    {"@ and + stay behind", "ExecStart=@/bin/x x\nExecStartPost=+/bin/y\n",
	     "ExecStart=" + P + "@/bin/x x\nExecStartPost=" + P + "+/bin/y\n"},
	    {"ExecStopPost is a command key", "ExecStopPost=/bin/x\n",
	     "ExecStopPost=" + P + "/bin/x\n"},
	    {"longer words are not keys", "ExecStartFoo=/x\nExecStopper=/x\nExecStartPreX=/x\n",
	     "ExecStartFoo=/x\nExecStopper=/x\nExecStartPreX=/x\n"},
	    {"separators carried ahead", "ExecStart -= \t-/bin/x\n",
	     "ExecStart -= \t-" + P + "/bin/x\n"},
	    {"crlf kept", "ExecStart=/bin/x\r\nA=b\r\n", "ExecStart=" + P + "/bin/x\r\nA=b\r\n"},
	    {"zero bytes kept", std::string("A=\0b\nExecStart=/x\0y\n", 20),
	     std::string("A=\0b\nExecStart=", 15) + P + std::string("/x\0y\n", 5)},
	    {"empty input", "", ""},
	};
	// The extra arguments "ignored" and "too" show that only the first argument is used as the
	// prefix.
	for (const Case &c : cases) {
		sandbox::Result r = filter(c.in, {nice, "ignored", "too"});
		EXPECT_EQ(r.code(), 0) << c.name << "\n" << r.err;
		EXPECT_EQ(r.out, c.out) << c.name;
		EXPECT_EQ(r.err, "") << c.name;
	}
}

TEST(ExecPrefixer, PrefixCommandIsWrittenAsGivenWithOneSpace)
{
	const std::string long_prefix = "/usr/bin/env " + std::string(5000, 'x');
	// Even an empty prefix is followed by one space. The 5000-byte prefix must come out whole.
	for (const std::string &prefix : {std::string(""), long_prefix}) {
		sandbox::Result r = filter("ExecStart=/bin/x\n  ExecStop=/bin/y", {prefix});
		EXPECT_EQ(r.code(), 0);
		EXPECT_EQ(r.out, "ExecStart=" + prefix + " /bin/x\nExecStop=" + prefix + " /bin/y")
		    << "prefix of " << prefix.size() << " bytes";
	}
}

TEST(ExecPrefixer, LongLinesAreExaminedOnlyAtTheirStart)
{
	const std::string P = nice + " ";
	// A continuation that begins with a key is not a line of its own.
	std::string tail = "ExecStart=/not/a/line\n";
	// 17 + 69983 = 70000 bytes, so the "ExecStart=" of tail falls inside the line's second
	// 65535-byte piece and must get no prefix.
	std::string first = "ExecStart=/bin/x " + std::string(70000 - 17, 'a');
	sandbox::Result r = filter(first + tail + "ExecStop=/y\n", {nice});
	EXPECT_EQ(r.code(), 0);
	EXPECT_EQ(r.out, "ExecStart=" + P + first.substr(10) + tail + "ExecStop=" + P + "/y\n");

	// Separators that run to the end of the first piece: the prefix goes
	// there, and the separators of the next piece stay behind it.
	std::string seps = "ExecStart" + std::string(65535 - 9, '=');
	// seps is 9 + 65526 = 65535 bytes of key and '='. The two '=' that begin the next piece count
	// as command text after the prefix.
	r = filter(seps + "==/bin/x\n", {nice});
	EXPECT_EQ(r.out, seps + P + "==/bin/x\n");

	// Blanks that fill the whole first piece leave no key position.
	std::string blanks(65535, ' ');
	// 65535 blanks followed by the key in the second piece: no prefix at all.
	r = filter(blanks + "ExecStart=/x\n", {nice});
	EXPECT_EQ(r.out, blanks + "ExecStart=/x\n");

	// A line of exactly one piece and its line feed.
	std::string exact = "ExecStart=" + std::string(65535 - 10, 'b');
	// exact is 10 + 65525 = 65535 bytes, so its line feed opens the next piece, and the line after
	// it must still be recognised.
	r = filter(exact + "\nExecStart=/z\n", {nice});
	EXPECT_EQ(r.out, "ExecStart=" + P + exact.substr(10) + "\nExecStart=" + P + "/z\n");
}

TEST(ExecPrefixer, ManyLinesAcrossReadBoundaries)
{
	std::string in, out;
	// About a megabyte of short line pairs, so lines straddle many read boundaries.
	for (int i = 0; i < 20000; i++) {
		std::string n = std::to_string(i);
		in += "Description=unit " + n + "\n  ExecStart=-/bin/t" + n + " --x\n";
		out += "Description=unit " + n + "\nExecStart=-" + nice + " /bin/t" + n + " --x\n";
	}
	sandbox::Result r = filter(in, {nice});
	EXPECT_EQ(r.code(), 0);
	// EXPECT_TRUE on == keeps megabyte strings out of a failure message; only the sizes are shown.
	EXPECT_TRUE(r.out == out) << "output differs; sizes " << r.out.size() << " and "
	                          << out.size();
}

TEST(ExecPrefixer, AnyBytesComeThroughWithOnlyThePrefixAdded)
{
	// Random bytes with line feeds, zero bytes, CRs and key fragments, but
	// no blanks, so that the rewrite can only insert: taking every
	// inserted prefix out again must give the input back.
	const std::string marker = "<prefix>";
	const char *const pieces[] = {"Exec", "Start", "Stop", "Post", "Pre", "Reload", "=",
	                              "-",    "\n",    "\r\n", "E",    "@",   "+"};
	std::string in;
	unsigned seed = 12345;
	// A fixed-seed linear congruential generator. Picks 0 to 12 append one of the 13 pieces; the
	// other 7 of 20 append a byte taken from the seed.
	while (in.size() < 2 * 1024 * 1024) {
		seed = seed * 1103515245u + 12345u;
		unsigned pick = (seed >> 16) % 20;
		if (pick < 13) {
			in += pieces[pick];
		} else {
			// Blanks become zero bytes, because the filter drops leading blanks and moves
			// separators, which would change more than insertions.
			char c = (char)(seed >> 8);
			in += c == ' ' || c == '\t' ? '\0' : c;
		}
	}
	sandbox::Result r = filter(in, {marker});
	EXPECT_EQ(r.code(), 0);
	size_t inserted = 0;
	std::string back = r.out;
	// The input holds no spaces, so every "marker " found was inserted by the filter.
	for (size_t at; (at = back.find(marker + " ")) != std::string::npos; inserted++)
		back.erase(at, marker.size() + 1);
	// Over 100 insertions shows that command keys really arose at line starts.
	EXPECT_GT(inserted, 100u);
	EXPECT_TRUE(back == in) << "bytes changed beyond the inserted prefixes";

	// A 10 MB line gets its prefix once, at its start.
	std::string huge = "ExecStart=/bin/x " + std::string(10 * 1024 * 1024, 'y') + "\n";
	r = filter(huge + "ExecStop=/z\n", {marker});
	EXPECT_EQ(r.code(), 0);
	EXPECT_TRUE(r.out ==
	            "ExecStart=" + marker + " " + huge.substr(10) + "ExecStop=" + marker + " /z\n");
}

TEST(ExecPrefixer, MissingPrefixIsReportedWithItsCheck)
{
	// The line is looked up in the source so the test follows edits to main. The test stops if no
	// positive line comes back.
	int line = sandbox::source_line("exec-prefixer/exec-prefixer.cpp",
	                                "require_arg(arg < argc, USAGE);");
	ASSERT_GT(line, 0);
	sandbox::Result r = filter("ExecStart=/x\n", {});
	// Status 2 is EXIT_USAGE from missing_argument. The message has the program name, file, line,
	// function and condition, as report_failed_condition writes it.
	EXPECT_EQ(r.code(), 2);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(
	    r.err.find("exec-prefixer: exec-prefixer/exec-prefixer.cpp:" + std::to_string(line) +
	               ": int main(int, char**): Assertion `arg < argc' failed.\n"),
	    std::string::npos)
	    << r.err;
}

TEST(ExecPrefixer, HelpOrVersionAloneIsAnsweredWithoutReading)
{
	struct FirstTry {
		std::vector<std::string> args;
		std::string first_line;
		bool filtered;
	};
	// Only a lone exact --help or --version is answered. Any other spelling, or an extra argument,
	// makes the first word the prefix.
	const FirstTry tries[] = {
	    {{"--help"}, "usage: exec-prefixer prefix-command\n", false},
	    {{"--version"}, "exec-prefixer " KORVANE_VERSION "\n", false},
	    // Anything else, or with more arguments, is a prefix command.
	    {{"--help", "x"}, "ExecStart=--help /bin/x\n", true},
	    {{"--version", "--help"}, "ExecStart=--version /bin/x\n", true},
	    {{"--helpful"}, "ExecStart=--helpful /bin/x\n", true},
	    {{"-h"}, "ExecStart=-h /bin/x\n", true},
	};
	for (const FirstTry &t : tries) {
		sandbox::Result r = filter("ExecStart=/bin/x\n", t.args);
		EXPECT_EQ(r.code(), 0) << t.args[0];
		EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), t.first_line) << t.args[0];
		// filtered tells whether the input was read and copied at all.
		EXPECT_EQ(r.out.find("/bin/x") != std::string::npos, t.filtered) << r.out;
		EXPECT_EQ(r.err, "") << t.args[0];
	}

	sandbox::Options full;
	// Writing to /dev/full fails with ENOSPC, which the flush check after the help text reports
	// with status 1.
	full.stdout_path = "/dev/full";
	sandbox::Result r =
	    sandbox::run("/", {sandbox::built("exec-prefixer"), "--help"}, {}, full);
	EXPECT_EQ(r.code(), 1);
	EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos) << r.err;
}

TEST(ExecPrefixer, ReadAndWriteFailuresAreNotSuccess)
{
	sandbox::Options o;
	o.stdin_data = "ExecStart=/x\n";
	o.stdout_path = "/dev/full";
	sandbox::Result r = sandbox::run("/", {sandbox::built("exec-prefixer"), nice}, {}, o);
	EXPECT_EQ(r.code(), 1);
	EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos) << r.err;

	sandbox::Options closed;
	closed.stdin_data = "ExecStart=/x\n";
	// A closed standard output makes the write fail with EBADF.
	closed.stdout_closed = true;
	r = sandbox::run("/", {sandbox::built("exec-prefixer"), nice}, {}, closed);
	EXPECT_EQ(r.code(), 1);
	EXPECT_NE(r.err.find("write error: Bad file descriptor"), std::string::npos) << r.err;

	sandbox::Options dir;
	// A directory as standard input makes read fail with EISDIR, which must end with status 1 and
	// a read error.
	dir.stdin_path = "/";
	r = sandbox::run("/", {sandbox::built("exec-prefixer"), nice}, {}, dir);
	EXPECT_EQ(r.code(), 1);
	EXPECT_NE(r.err.find("read error: Is a directory"), std::string::npos) << r.err;
}

} // namespace
