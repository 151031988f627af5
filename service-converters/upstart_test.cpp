// The stanza table of the Upstart converter, on the text builder alone:
// which jobs become host jobs and what of them reaches the host, and which
// are refused, with the line and the stanza that the converters log names.
#include "convert.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const char root[] = "/opt/korvane/images/debian-8/";
const std::string shell =
    "/opt/korvane/bin/hxr_wrapper '/opt/korvane/images/debian-8//bin/sh' sh -e -c ";

struct made {
	bool ok;
	std::string job; // the host job, without its two header lines
	refusal why;
};

made
convert(const std::string &guest)
{
	static char buf[1 << 20];
	text_out out = {buf, 0, sizeof buf};
	made m = {};
	m.ok = make_upstart_job(&out, root, guest.c_str(), &m.why);
	std::string job(buf, out.len);
	for (int i = 0; i < 3 && m.ok; i++)
		job.erase(0, job.find('\n') + 1);
	m.job = job;
	return m;
}

// Stanzas that mean the same to the host's Upstart and name nothing of
// the host's reach it as they are, comments and blank lines with them.
TEST(UpstartJob, StanzasOfTheTableAreCopied)
{
	const std::string passed = "description \"a (daemon)\"\nauthor someone\nversion 1.2\n"
	                           "usage \"start foo X=1\"\nemits foo-ready\n"
	                           "start on (local-filesystems\n\tand net-device-up IFACE!=lo)\n"
	                           "stop on runlevel [!2345]\nmanual\ntask\nrespawn\n"
	                           "respawn limit 10 5\nnormal exit 0 TERM\ninstance $X\n"
	                           "expect fork\nkill signal INT\nkill timeout 30\n"
	                           "reload signal USR1\nconsole log\numask 022\nnice 5\n"
	                           "oom score -500\nlimit nofile 4096 4096\nenv X=1\n"
	                           "env PATH=/usr/sbin:/usr/bin\nexport X\n\n# a comment\n"
	                           "\r\n  console none # quiet\n";
	made m = convert(passed);
	ASSERT_TRUE(m.ok) << m.why.line << " " << m.why.key << ": " << m.why.why;
	EXPECT_EQ(m.job, passed);
}

TEST(UpstartJob, CommandsRunWithTheGuestShellBehindItsChdir)
{
	struct {
		std::string guest, host;
	} cases[] = {
	    {"exec /usr/sbin/foo -d\n", "exec " + shell + "'exec /usr/sbin/foo -d'\n"},
	    {"post-stop exec rm -f /run/foo\n",
	     "post-stop exec " + shell + "'exec rm -f /run/foo'\n"},
	    // chdir may come after the sections; each section changes to it,
	    // inside the image, and the host job keeps Upstart's own "/".
	    {"pre-start script\n  mkdir -p x\nend script\nchdir /var/lib/./foo/../foo//\n"
	     "exec foo\n",
	     "pre-start script\n\texec " + shell +
	         "'cd '\\''/var/lib/foo'\\'' || exit 1;   mkdir -p x\n'\nend script\n"
	         "exec " +
	         shell + "'cd '\\''/var/lib/foo'\\'' || exit 1; exec foo'\n"},
	    {"chdir /..x/..\nexec foo\n",
	     "exec " + shell + "'cd '\\''/'\\'' || exit 1; exec foo'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.guest);
		made m = convert(c.guest);
		ASSERT_TRUE(m.ok) << m.why.line << " " << m.why.key << ": " << m.why.why;
		EXPECT_EQ(m.job, c.host);
	}
}

// Everything else refuses the whole job: the line and the stanza it
// stands on, for the converters log.
TEST(UpstartJob, WhatTheTableLacksIsRefusedWithItsLineAndStanza)
{
	struct {
		std::string guest;
		int line;
		std::string key, why;
	} cases[] = {
	    {"exec foo\nchroot /srv\n", 2, "chroot",
	     "would change the root of the host's processes"},
	    {"setuid daemon\n", 1, "setuid",
	     "names a user among the host's users, not the guest's"},
	    {"setgid daemon\n", 1, "setgid",
	     "names a group among the host's groups, not the guest's"},
	    {"apparmor load /etc/apparmor.d/foo\n", 1, "apparmor",
	     "would load or switch to a profile of the host's"},
	    {"apparmor switch foo\n", 1, "apparmor",
	     "would load or switch to a profile of the host's"},
	    {"cgroup memory foo\n", 1, "cgroup",
	     "would place the job in a control group of the host's"},
	    {"\r\n daemon /usr/sbin/foo\n", 2, "daemon", "not a stanza that a host job may hold"},
	    {"oom never\n", 1, "oom", "not a stanza that a host job may hold"},
	    {"start foo\n", 1, "start", "not a stanza that a host job may hold"},
	    {"end script\n", 1, "end", "not a stanza that a host job may hold"},
	    {"\"chroot\" /\n", 1, "\"chroot\"", "not a stanza that a host job may hold"},
	    // Upstart's bridges would open a socket or watch a path of the host's.
	    {"start on socket PROTO=unix SOCKET_PATH=/run/x\n", 1, "socket",
	     "an event whose bridge opens a path or socket of the host's"},
	    {"start on (started a\n    or \"file\" FILE=/etc/shadow)\n", 2, "file",
	     "an event whose bridge opens a path or socket of the host's"},
	    // Variables that the host's loader or shell reads before the guest
	    // program runs.
	    {"env LD_PRELOAD=/lib/evil.so\n", 1, "LD_PRELOAD",
	     "a variable that the host's loader or shell reads"},
	    {"env \"BASH_ENV=/x\"\n", 1, "BASH_ENV",
	     "a variable that the host's loader or shell reads"},
	    {"export A GCONV_PATH\n", 1, "GCONV_PATH",
	     "a variable that the host's loader or shell reads"},
	    {"env A-B=1\n", 1, "env", "a variable name that is not letters, digits and _"},
	    {"console owner\n", 1, "console", "anything but none, log or output"},
	    {"console\n", 1, "console", "anything but none, log or output"},
	    // chdir: the path must stay a path inside the image.
	    {"chdir /../etc\n", 1, "chdir", "a \"..\" that leaves the image"},
	    {"chdir /a/../..\n", 1, "chdir", "a \"..\" that leaves the image"},
	    {"chdir var/lib\n", 1, "chdir", "not one absolute path"},
	    {"chdir /a /b\n", 1, "chdir", "not one absolute path"},
	    {"chdir /a#b\n", 1, "chdir", "not one absolute path"},
	    {"chdir \"/a b\"\n", 1, "chdir", "not one absolute path"},
	    {"chdir /a$HOME\n", 1, "chdir", "a quote, backslash, $, ` or control character"},
	    {"chdir /a\nchdir /b\n", 2, "chdir", "a second chdir"},
	    // A word of a stanza where Upstart may still read on.
	    {"start on (a\n  exec /bin/x)\n", 2, "",
	     "an exec or script stanza where Upstart may still read the stanza before it"},
	    {"start on (a\n  chroot /)\n", 2, "chroot",
	     "a stanza where Upstart may still read the stanza before it"},
	    {"description x \\\nchroot /\n", 2, "chroot",
	     "would change the root of the host's processes"},
	    {"pre-start foo\n", 1, "", "a hook that is followed by neither exec nor script"},
	    {"\nexec a\npre-stop script\n  true\n", 3, "script",
	     "a script section with no end script"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.guest));
		made m = convert(c.guest);
		EXPECT_FALSE(m.ok);
		EXPECT_EQ(m.why.line, c.line);
		EXPECT_EQ(std::string(m.why.key), c.key);
		EXPECT_EQ(std::string(m.why.why), c.why);
	}
}

// A host job that would not fit is refused, never cut short.
TEST(UpstartJob, AJobTooLargeForTheHostIsRefused)
{
	std::string guest = "chdir /" + std::string(3000, 'd') + "\n";
	for (int i = 0; i < 400; i++)
		guest += "exec x\n";
	made m = convert(guest);
	EXPECT_FALSE(m.ok);
	EXPECT_EQ(std::string(m.why.why), "the host job would be larger than 1048576 bytes");
}

} // namespace
