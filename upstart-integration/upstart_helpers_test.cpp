// The bridge's reading of text: the delegation switch, the service name
// among a request's arguments, the systemd unit base name.
#include "upstart_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The key is 33 characters long, so key.substr(0, 32) below drops only its final letter and must
// not be found.
const std::string key = "DELEGATE_RC_SCRIPTS_AUTOMATICALLY";

// NO_KEY stands for read_delegation_switch returning false; OFF and ON stand for a true return
// with *on false or true.
enum Found { NO_KEY, OFF, ON };

Found
read_switch(const std::string &file)
{
	std::string text = file; // the terminator stands at text[size]
	bool on = false;
	// The size passed counts every byte, but the key search stops at the first zero byte, so a key
	// placed after an embedded zero is reported as missing.
	if (!read_delegation_switch(text.c_str(), (off_t)file.size(), &on))
		return NO_KEY;
	return on ? ON : OFF;
}

// The value is read sizeof delegation_key (34) bytes past the key's start: 33 for the key and one
// for the separator. For key + "=Y", size 35 and text[34] is 'Y', so the switch is ON. For key +
// "=", size is 34 and text[34] is the terminator, so it is OFF. For the bare key, size 33 is less
// than 34, so it is OFF.
TEST(DelegationSwitch, OneByteAfterTheFirstKey)
{
	struct Case {
		const char *name;
		std::string file;
		Found found;
	} cases[] = {
	    {"Y", key + "=Y\n", ON},
	    {"Yes", key + "=Yes\n", ON},
	    {"Y last in the file", key + "=Y", ON},
	    {"commented out", "# " + key + "=Y\n", ON},
	    {"any separator", key + ":Y\n", ON},
	    {"tail of a longer word", "MY_" + key + "=Y\n", ON},
	    {"after other lines", "A=1\nB=2\n" + key + "=Y\n", ON},
	    {"N", key + "=N\n", OFF},
	    {"lower case y", key + "=y\n", OFF},
	    {"blank before Y", key + "= Y\n", OFF},
	    {"empty value", key + "=\n", OFF},
	    {"separator last", key + "=", OFF},
	    {"key last", key, OFF},
	    {"first occurrence counts", key + "=N\n" + key + "=Y\n", OFF},
	    {"first occurrence counts, Y first", key + "=Y\n" + key + "=N\n", ON},
	    {"empty", "", NO_KEY},
	    {"no key", "DELEGATE_RC_SCRIPTS=Y\n", NO_KEY},
	    {"key cut short", key.substr(0, 32) + "=Y\n", NO_KEY},
	    {"zero byte before the key", std::string("A=1\0", 4) + key + "=Y\n", NO_KEY},
	    {"zero byte as value", key + std::string("=\0Y", 3), OFF},
	};
	for (const Case &c : cases)
		EXPECT_EQ(read_switch(c.file), c.found) << c.name;
}

using Args = std::vector<std::string>;

const char *
service_name(Args args, const verb_table_t &verbs, int offset)
{
	// The strings live in a static vector so that the returned pointer into them stays valid after
	// return, until the next call replaces them.
	static std::vector<std::string> keep;
	keep = args;
	std::vector<char *> argv;
	for (std::string &a : keep)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	// argc leaves out the trailing null entry, just as a program's main sees it.
	char *name = find_service_name((int)keep.size(), argv.data(), verbs, offset);
	if (name == nullptr)
		return nullptr;
	// An element of argv itself, not a copy.
	bool element = false;
	// The pointers are compared, not their text, so the result must point into argv itself.
	for (char *a : argv)
		element = element || a == name;
	EXPECT_TRUE(element);
	return name;
}

// An offset of -1 takes the name before the verb, as in invoke-rc.d, service and update-rc.d. An
// offset of +1 takes the argument after it, as for initctl and systemctl. With "stop stop", the
// first match is at 1, so the name is argv[0]. With "initctl x start", the verb is at 2 and 3 is
// past argc, so the result is NULL.
TEST(ServiceName, FoundByTheVerbTables)
{
	struct Case {
		const char *name;
		Args args;
		const verb_table_t *verbs;
		int offset;
		const char *expected; // NULL: none
	} cases[] = {
	    {"invoke-rc.d foo start", {"invoke-rc.d", "foo", "start"}, &control_verbs, -1, "foo"},
	    {"service foo usage", {"service", "foo", "usage"}, &control_verbs, -1, "foo"},
	    {"force-reload is no verb",
	     {"invoke-rc.d", "foo", "force-reload"},
	     &control_verbs,
	     -1,
	     nullptr},
	    {"no arguments", {"service"}, &control_verbs, -1, nullptr},
	    {"no argv at all", {}, &control_verbs, -1, nullptr},
	    {"whole words only", {"service", "foo", "starting"}, &control_verbs, -1, nullptr},
	    {"stop stop: the name is the program's own",
	     {"/usr/sbin/service", "stop", "stop"},
	     &control_verbs,
	     -1,
	     "/usr/sbin/service"},
	    {"initctl start foo", {"initctl", "start", "foo"}, &control_verbs, +1, "foo"},
	    {"initctl start: nothing after the verb",
	     {"initctl", "start"},
	     &control_verbs,
	     +1,
	     nullptr},
	    {"initctl start start: no later verb tried",
	     {"initctl", "x", "start"},
	     &control_verbs,
	     +1,
	     nullptr},
	    {"update-rc.d long line",
	     {"update-rc.d", "foo", "start", "20", "2", "3", "4", "5", ".", "stop", "20", "0", "1",
	      "6", "."},
	     &update_rc_verbs,
	     -1,
	     "foo"},
	    {"update-rc.d -f foo remove",
	     {"update-rc.d", "-f", "foo", "remove"},
	     &update_rc_verbs,
	     -1,
	     "foo"},
	    {"update-rc.d foo defaults",
	     {"update-rc.d", "foo", "defaults"},
	     &update_rc_verbs,
	     -1,
	     "foo"},
	    {"update-rc.d knows no restart",
	     {"update-rc.d", "foo", "restart"},
	     &update_rc_verbs,
	     -1,
	     nullptr},
	    {"systemctl reload-or-try-restart foo.service",
	     {"systemctl", "reload-or-try-restart", "foo.service"},
	     &systemctl_verbs,
	     +1,
	     "foo.service"},
	    {"systemctl --now unmask foo",
	     {"systemctl", "--now", "unmask", "foo"},
	     &systemctl_verbs,
	     +1,
	     "foo"},
	    {"systemctl status is no verb",
	     {"systemctl", "status", "foo"},
	     &systemctl_verbs,
	     +1,
	     nullptr},
	};
	for (const Case &c : cases) {
		const char *name = service_name(c.args, *c.verbs, c.offset);
		if (c.expected == nullptr)
			EXPECT_EQ(name, nullptr) << c.name;
		else
			EXPECT_STREQ(name, c.expected) << c.name;
	}
}

// What of the caller's environment reaches a program run as root for it:
// terminal and locale settings that name no file and are of a setting's
// length, nothing else.
TEST(PassedSetting, TerminalAndLocaleSettingsOnly)
{
	// 127 is SETTING_VALUE_MAX: a value of 127 characters passes and one of 128 fails.
	const std::string longest(127, 'x');
	struct Case {
		std::string entry;
		bool passed;
	} cases[] = {
	    {"TERM=xterm", true},
	    {"LANG=C.UTF-8", true},
	    {"LC_ALL=C", true},
	    {"LC_TIME=", true},
	    {"TERM=" + longest, true},
	    {"TERM=" + longest + "x", false},
	    {"LC_CTYPE=" + longest + "x", false},
	    {"TERM=/home/x/terminfo", false},
	    {"LANG=../../home/x/locale", false},
	    {"LC_ALL=C/x", false},
	    {"LC_ALL", false},
	    {"TERMINFO=/home/x", false},
	    {"LANGUAGE=de", false},
	    {"term=xterm", false},
	    {"PATH=/usr/bin", false},
	    {"LD_PRELOAD=x.so", false},
	    {"XLC_ALL=C", false},
	    {"LCALL=C", false},
	};
	// Prefixes must match from the first byte, so "XLC_ALL" and "LCALL" fail. An LC_ entry with no
	// '=' also fails. An empty value passes, since it holds no '/' and its length is within the
	// limit.
	for (const Case &c : cases)
		EXPECT_EQ(is_passed_setting(c.entry.c_str()), c.passed) << c.entry;
}

} // namespace
