/*
 * Tests the pure functions of korvane-image against fixed tables of inputs and expected outputs.
 * parse builds an argv like main's from a word list, runs parse_admin_args and copies every string
 * out before the words go away, so the cases compare plain values. The parsed arguments also feed
 * merge_install_record, whose result must read back unchanged through format_install_record and
 * parse_install_record. The delegation text is checked against read_delegation_switch and set a
 * second time to show it does not change, and the launcher mark, unit names and diversions are
 * each checked for the texts they must accept and refuse.
 */
#include "admin_text.h"

#include "upstart_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Holds copies, because the words that the parsed pointers point into are destroyed when parse
// returns.
struct Parsed {
	bool ok;
	admin_args_t a;
	std::string why;
	std::string image; // the operand taken as the image's name
	// The values of the options and shell's command, copied out of words.
	std::string user, suite, arch;
	std::vector<std::string> command;
};

Parsed
parse(std::vector<std::string> words)
{
	// parse_admin_args reads the verb from argv[1], so a program name is put in front.
	words.insert(words.begin(), "korvane-image");
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	// The terminating NULL that main's argv has; the parser reads argv[i + 1] after an option
	// given last.
	argv.push_back(nullptr);
	Parsed p;
	const char *why = "";
	// argc counts the words without the NULL.
	p.ok = parse_admin_args((int)words.size(), argv.data(), &p.a, &why);
	p.why = why;
	if (p.ok && p.a.image != nullptr)
		p.image = p.a.image;
	for (auto [from, to] : {std::pair{p.a.user, &p.user}, std::pair{p.a.suite, &p.suite},
	                        std::pair{p.a.arch, &p.arch}})
		if (from != nullptr)
			*to = from;
	for (char *const *w = p.a.command; w != nullptr && *w != nullptr; w++)
		p.command.push_back(*w);
	// They pointed into words.
	p.a.image = p.a.user = p.a.suite = p.a.arch = nullptr;
	p.a.command = nullptr;
	return p;
}

TEST(AdminArgs, AcceptedForms)
{
	struct Case {
		std::vector<std::string> words;
		admin_verb_t verb;
		bool setuid, translator, enable, on, stop_units, clean_host;
		// Most cases name the image "debian-8"; those with no image operand set "" instead.
		std::string image = "debian-8";
	} cases[] = {
	    {{"install", "debian-8"}, VERB_INSTALL, false, false, false, false, false, false},
	    {{"install", "--setuid", "debian-8", "--translator", "--enable"},
	     VERB_INSTALL,
	     true,
	     true,
	     true,
	     false,
	     false,
	     false},
	    {{"check", "debian-8"}, VERB_CHECK, false, false, false, false, false, false},
	    {{"list"}, VERB_LIST, false, false, false, false, false, false, ""},
	    {{"list", "debian-8"}, VERB_LIST, false, false, false, false, false, false},
	    {{"delegation", "on"}, VERB_DELEGATION, false, false, false, true, false, false, ""},
	    {{"delegation", "off", "--stop-units"},
	     VERB_DELEGATION,
	     false,
	     false,
	     false,
	     false,
	     true,
	     false,
	     ""},
	    {{"remove", "debian-8", "--clean-host"},
	     VERB_REMOVE,
	     false,
	     false,
	     false,
	     false,
	     false,
	     true},
	    {{"tidy", "debian-8"}, VERB_TIDY, false, false, false, false, false, false},
	    {{"give-ids", "debian-8"}, VERB_GIVE_IDS, false, false, false, false, false, false},
	    {{"--help"}, VERB_HELP, false, false, false, false, false, false, ""},
	    {{"--version"}, VERB_VERSION, false, false, false, false, false, false, ""},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.words);
		// The verb and first operand label a failing case.
		SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
		ASSERT_TRUE(p.ok) << p.why;
		EXPECT_EQ(p.a.verb, c.verb);
		EXPECT_EQ(p.a.setuid, c.setuid);
		EXPECT_EQ(p.a.translator, c.translator);
		EXPECT_EQ(p.a.enable, c.enable);
		EXPECT_EQ(p.a.on, c.on);
		EXPECT_EQ(p.a.stop_units, c.stop_units);
		EXPECT_EQ(p.a.clean_host, c.clean_host);
		EXPECT_EQ(p.image, c.image);
	}
}

// The options that take a value and the command of shell, which is
// everything after "--", options of korvane-image's own included.
TEST(AdminArgs, ValuesAndTheCommand)
{
	// The second "--user" comes after "--", so it is the command's word and not an option.
	Parsed p = parse({"shell", "img", "--user", "alice", "--", "ls", "--user", "-l"});
	ASSERT_TRUE(p.ok) << p.why;
	EXPECT_EQ(p.image, "img");
	EXPECT_EQ(p.user, "alice");
	EXPECT_EQ(p.command, (std::vector<std::string>{"ls", "--user", "-l"}));
	// Without "--" there is no command, and without --user the user stays unset, which the copy
	// shows as "".
	p = parse({"shell", "img"});
	ASSERT_TRUE(p.ok);
	EXPECT_TRUE(p.command.empty());
	EXPECT_EQ(p.user, "");
	p = parse({"create", "img", "--arch", "arm64", "--suite", "bookworm"});
	ASSERT_TRUE(p.ok) << p.why;
	EXPECT_EQ(p.arch, "arm64");
	EXPECT_EQ(p.suite, "bookworm");
	p = parse({"destroy", "img", "--yes"});
	// --yes is accepted only for destroy.
	ASSERT_TRUE(p.ok && p.a.yes && p.image == "img");
}

// A second install adds what it names and keeps what it does not name;
// only --no-setuid takes anything away. The record reads back as written.
TEST(InstallRecord, AddsAndKeeps)
{
	// Each case starts from an old record, runs "install img" with the extra words and expects the
	// merged record.
	struct Case {
		install_record_t old;
		std::vector<std::string> words;
		install_record_t want;
	} cases[] = {
	    {{false, false, false}, {"--setuid"}, {true, false, false}},
	    {{true, false, false}, {"--translator"}, {true, true, false}},
	    {{true, true, false}, {"--enable"}, {true, true, true}},
	    {{true, true, true}, {}, {true, true, true}},
	    {{true, true, true}, {"--no-setuid"}, {false, true, true}},
	    {{false, false, true}, {"--no-setuid", "--translator"}, {false, true, true}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> words = {"install", "img"};
		words.insert(words.end(), c.words.begin(), c.words.end());
		Parsed p = parse(words);
		ASSERT_TRUE(p.ok) << p.why;
		install_record_t got = merge_install_record(c.old, p.a);
		EXPECT_EQ(got.setuid, c.want.setuid);
		EXPECT_EQ(got.translator, c.want.translator);
		EXPECT_EQ(got.enable, c.want.enable);
		char text[128];
		ASSERT_NE(format_install_record(got, text, sizeof text), 0u);
		install_record_t back = parse_install_record(text);
		// A byte comparison is enough, since the record holds only three bools.
		EXPECT_EQ(memcmp(&back, &got, sizeof got), 0) << text;
	}
	// A trailing space, a "no" line and an upper-case YES all leave their flag unset, while a last
	// line without a line feed is still read.
	install_record_t r =
	    parse_install_record("setuid=yes \nsetuid=no\ntranslator=YES\nenable=yes");
	EXPECT_FALSE(r.setuid);
	EXPECT_FALSE(r.translator);
	EXPECT_TRUE(r.enable);
}

TEST(AdminArgs, RefusedForms)
{
	struct Case {
		std::vector<std::string> words;
		const char *why;
	} cases[] = {
	    {{}, "no verb"},
	    {{"frobnicate"}, "unknown verb"},
	    {{"install"}, "missing operand"},
	    {{"install", "a", "b"}, "too many operands"},
	    {{"install", "a", "--clean-host"}, "unknown option --clean-host"}, // another verb's
	    {{"check", "a", "--setuid"}, "unknown option --setuid"},
	    {{"remove", "a", "--stop-units"}, "unknown option --stop-units"},
	    {{"install", "a", "--setuid", "--no-setuid"}, "--setuid and --no-setuid together"},
	    {{"shell", "a", "--user"}, "an option without its value"},
	    {{"shell", "a", "--user", "--", "id"}, "an option without its value"},
	    {{"shell", "a", "--"}, "no command after --"},
	    {{"shell", "--", "id"}, "missing operand"},
	    {{"create", "a", "--suite"}, "an option without its value"},
	    {{"create", "a", "--user", "x"}, "unknown option --user"},
	    {{"destroy", "a", "--clean-host"}, "unknown option --clean-host"},
	    {{"delegation", "maybe"}, "delegation is on or off"},
	    {{"delegation", "on", "--stop-units"}, "--stop-units goes with off"},
	    {{"delegation"}, "missing operand"},
	    {{"list", "a", "b"}, "too many operands"},
	    {{"tidy"}, "missing operand"},
	    {{"tidy", "a", "--clean-host"}, "unknown option --clean-host"},
	    {{"give-ids"}, "missing operand"},
	    {{"give-ids", "a", "--setuid"}, "unknown option --setuid"},
	    {{"--help", "x"}, "too many operands"},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.words);
		EXPECT_FALSE(p.ok);
		EXPECT_EQ(p.why, c.why);
	}
}

// Whatever the old text, the front end reads the switch that was set, and
// every line but the one that decides stays.
TEST(DelegationText, TheFrontEndReadsWhatWasSet)
{
	// The old text, or nullptr for no file, and the expected text after setting the switch on and
	// off.
	struct Case {
		const char *old, *on, *off;
	} cases[] = {
	    {nullptr, "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\n",
	     "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\n"},
	    {"", "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\n", "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\n"},
	    {"# guest\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\nOTHER=1\n",
	     "# guest\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\nOTHER=1\n",
	     "# guest\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\nOTHER=1\n"},
	    // No line feed at the end; a longer old value.
	    {"DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Yes please", "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y",
	     "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N"},
	    // The front end reads the first occurrence, a comment's too: a line
	    // of the key goes in front of it.
	    {"# DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y turns it on\n",
	     "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\n# DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y turns it "
	     "on\n",
	     "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\n# DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y turns it "
	     "on\n"},
	    {"DELEGATE_RC_SCRIPTS_AUTOMATICALLY Y\n",
	     "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY Y\n",
	     "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY Y\n"},
	};
	for (const Case &c : cases) {
		for (bool on : {true, false}) {
			char out[512];
			// The length passed is strlen of the old text, or 0 when there is none.
			size_t len = set_delegation_text(c.old, c.old ? strlen(c.old) : 0, on, out,
			                                 sizeof out);
			ASSERT_GT(len, 0u);
			EXPECT_EQ(std::string(out, len), on ? c.on : c.off);
			bool read_on;
			// The written text must read back through read_delegation_switch with the value that
			// was set.
			ASSERT_TRUE(read_delegation_switch(out, (off_t)len, &read_on));
			EXPECT_EQ(read_on, on);
			// Setting it again changes nothing.
			char again[512];
			// Rewriting a text that already holds the value returns the same length and the same
			// bytes.
			EXPECT_EQ(set_delegation_text(out, len, on, again, sizeof again), len);
			EXPECT_STREQ(again, out);
		}
	}
	char tiny[8];
	// Even the shortest result, the key's line in front of "x", is longer than 8 bytes, so 0 comes
	// back.
	EXPECT_EQ(set_delegation_text("x", 1, true, tiny, sizeof tiny), 0u);
}

TEST(LauncherMark, ReadAsTheRelayReadsIt)
{
	struct Case {
		const char *text;
		const char *image; // nullptr: no mark
	} cases[] = {
	    {"[Desktop Entry]\nName=x\nX-Korvane-Guest-Image=debian-8\n", "debian-8"},
	    {"X-Korvane-Guest-Image=jessie", "jessie"},
	    {"[Desktop Entry]\nName=X-Korvane-Guest-Image=debian-8\n", nullptr},
	    {" X-Korvane-Guest-Image=debian-8\n", nullptr},
	    {"X-Korvane-Guest-Image debian-8\n", nullptr},
	    {"", nullptr},
	};
	for (const Case &c : cases) {
		char image[64] = "untouched";
		bool found = launcher_mark_image(c.text, image, sizeof image);
		EXPECT_EQ(found, c.image != nullptr) << c.text;
		if (c.image != nullptr) {
			EXPECT_STREQ(image, c.image);
		}
	}
	char small[4];
	// "debian-8" needs 9 bytes with its terminator and small has 4, so the value is refused.
	EXPECT_FALSE(launcher_mark_image("X-Korvane-Guest-Image=debian-8\n", small, sizeof small));
}

TEST(DefinitionUnit, TheUnitTheHostsSystemdMakes)
{
	struct Case {
		int kind;
		const char *name, *unit; // unit nullptr: none
	} cases[] = {
	    {0, "foo", "foo.service"},  {0, "hwclock.sh", "hwclock.service"},
	    {1, "foo.conf", nullptr},   {2, "foo.service", "foo.service"},
	    {2, "foo.socket", nullptr},
	};
	for (const Case &c : cases) {
		char unit[64];
		bool has = definition_unit(definition_kinds[c.kind], c.name, unit, sizeof unit);
		EXPECT_EQ(has, c.unit != nullptr) << c.name;
		if (c.unit != nullptr) {
			EXPECT_STREQ(unit, c.unit);
		}
	}
}

// The guest's diversions file as its dpkg-divert writes it, and what a
// guest's root may leave in it.
TEST(Diversion, ReadAsTheGuestsDpkgWroteIt)
{
	// The third line ":" marks a local diversion, which leaves the package empty.
	const std::string ours = "/usr/sbin/service\n/usr/sbin/service.distrib\n:\n";
	const std::string other = "/usr/bin/foo\n/usr/bin/foo.real\nfoo-wrapper\n";
	const std::string long_line(300, 'x');
	struct Case {
		std::string text;
		bool found, local;
		const char *to, *package;
	} cases[] = {
	    {ours, true, true, "/usr/sbin/service.distrib", ""},
	    {other + ours, true, true, "/usr/sbin/service.distrib", ""},
	    {"/usr/sbin/service\n/usr/sbin/service.orig\nsome-package\n", true, false,
	     "/usr/sbin/service.orig", "some-package"},
	    // The file's name whole, not a part of another.
	    {"/usr/sbin/service2\n/x\n:\n/usr/sbin/servic\n/y\n:\n", false, false, "", ""},
	    // A diversion's target is no file that a diversion names.
	    {"/x\n/usr/sbin/service\n:\n", false, false, "", ""},
	    {"", false, false, "", ""},
	    {other, false, false, "", ""},
	    // Cut short: no third line, or its line feed missing.
	    {"/usr/sbin/service\n/usr/sbin/service.distrib\n", false, false, "", ""},
	    {"/usr/sbin/service\n/usr/sbin/service.distrib\n:", false, false, "", ""},
	    {"/usr/sbin/service\n" + long_line + "\n:\n", false, false, "", ""},
	};
	for (const Case &c : cases) {
		diversion_t d = find_diversion(c.text.c_str(), "/usr/sbin/service");
		EXPECT_EQ(d.found, c.found) << c.text;
		EXPECT_EQ(d.local, c.local) << c.text;
		EXPECT_STREQ(d.to, c.to) << c.text;
		EXPECT_STREQ(d.package, c.package) << c.text;
	}
}

} // namespace
