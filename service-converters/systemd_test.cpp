// The systemd converter's rules as a pure function: a guest unit's text and
// facts about the image given from memory, the host unit's text or the
// refusal out.
#include "convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

const char root[] = "/opt/korvane/images/debian-8/";
const std::string image = "/opt/korvane/images/debian-8";
const std::string g = image + "/.korvane/guest-exec";

// An image whose /var/run is a link to /run, whose /etc/passwd has alice
// (4242) and whose group file puts her in audio (29); bar.service is its
// own service.
struct memory_image {
	std::vector<std::string> notes;
};

bool
resolve(void *, const char *path, char *out, size_t size)
{
	std::string p = path;
	if (p.rfind("/var/run/", 0) == 0)
		p = "/run/" + p.substr(9);
	if (p.rfind("/nowhere", 0) == 0)
		return false;
	// Links of the guest's that spell what a unit would read otherwise.
	if (p == "/run/odd-link")
		p = "/run/x\\";
	if (p == "/run/spaced-link")
		p = "/run/a b";
	if (p == "/run/specifier-link")
		p = "/run/%h";
	snprintf(out, size, "%s", p.c_str());
	return true;
}

bool
user(void *, const char *name, guest_user *u)
{
	if (strcmp(name, "alice") != 0 && strcmp(name, "4242") != 0)
		return false;
	*u = guest_user{4242, 4242, "alice", "/var/lib/alice", "/bin/sh"};
	return true;
}

bool
group(void *, const char *name, unsigned *gid)
{
	static const std::map<std::string, unsigned> groups = {
	    {"alice", 4242}, {"audio", 29}, {"ssl-cert", 110}};
	auto it = groups.find(name);
	if (it == groups.end())
		return false;
	*gid = it->second;
	return true;
}

int
member_groups(void *, const char *name, unsigned *gids, int max)
{
	if (strcmp(name, "alice") != 0 || max < 1)
		return 0;
	gids[0] = 29;
	return 1;
}

bool
own_unit(void *, const char *unit)
{
	return strcmp(unit, "bar.service") == 0 || strncmp(unit, "tpl@", 4) == 0;
}

void
note(void *ctx, int line, const char *key, const char *why)
{
	static_cast<memory_image *>(ctx)->notes.push_back(std::to_string(line) + " " + key + ": " +
	                                                  why);
}

struct Made {
	bool ok;
	std::string text;
	refusal r;
	std::vector<std::string> notes;
};

Made
make(const std::string &unit)
{
	memory_image m;
	guest_facts facts = {&m, resolve, user, group, member_groups, own_unit, note};
	static char buf[1 << 20];
	text_out out = {buf, 0, sizeof buf};
	Made made;
	made.ok = make_systemd_unit(&out, root, g.c_str(), unit.c_str(), &facts, &made.r);
	made.text.assign(buf, out.len);
	made.notes = m.notes;
	return made;
}

bool
has_line(const std::string &text, const std::string &line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

const std::string sandbox_block = "# The sandbox that every unit made for a guest gets:\n"
                                  "[Service]\nProtectSystem=strict\nReadWritePaths=" +
                                  image + "\nReadOnlyPaths=" + image +
                                  "/.korvane\nProtectHome=yes\nPrivateTmp=yes\n"
                                  "ProtectKernelModules=yes\nProtectKernelLogs=yes\n"
                                  "ProtectControlGroups=yes\nProtectHostname=yes\n";

// What each allowed setting becomes: the lines that must be in the host
// unit, the lines that must not, and how many notes of left-out settings.
TEST(SystemdUnit, Translations)
{
	struct Case {
		std::string unit;
		std::vector<std::string> lines, absent;
		size_t notes;
	} cases[] = {
	    {"[Service]\nExecStart=/usr/sbin/food -f\n",
	     {"ExecStart=" + g + " /usr/sbin/food -f"},
	     {},
	     0},
	    // Paths as the guest resolves them, beneath the image.
	    {"[Service]\nPIDFile=/var/run/food.pid\n",
	     {"PIDFile=" + image + "/run/food.pid"},
	     {},
	     0},
	    {"[Service]\nBindPaths=/etc:/srv/etc -/var/x\nBindReadOnlyPaths=/usr:/opt/usr:rbind\n",
	     {"BindPaths=" + image + "/etc:" + image + "/srv/etc -" + image + "/var/x",
	      "BindReadOnlyPaths=" + image + "/usr:" + image + "/opt/usr:rbind"},
	     {},
	     0},
	    {"[Service]\nLoadCredential=key:/etc/shadow\n",
	     {"LoadCredential=key:" + image + "/etc/shadow"},
	     {},
	     0},
	    {"[Service]\nTemporaryFileSystem=/var/lib:ro\n",
	     {"TemporaryFileSystem=" + image + "/var/lib:ro"},
	     {},
	     0},
	    {"[Service]\nReadWritePaths=/dev/shm /proc/sys/net -/var/a/../b\n",
	     {"ReadWritePaths=/dev/shm /proc/sys/net -" + image + "/var/a/../b"},
	     {},
	     0},
	    // The unit's own names are specifiers that name no host path.
	    {"[Service]\nExecStart=/bin/echo %n %i %%t\n",
	     {"ExecStart=" + g + " /bin/echo %n %i %%t"},
	     {},
	     0},
	    // Relations: ordering with anything, dependencies on standard
	    // targets and on the image's own services.
	    {"[Unit]\nAfter=network.target host-only.service\nWants=network-online.target "
	     "foo.socket bar.service "
	     "tpl@%i.service\nRequires=reboot.target\nOnFailure=poweroff.target\n"
	     "OnSuccess=bar.service\nConflicts=shutdown.target multi-user.target\n"
	     "[Install]\nWantedBy=multi-user.target\nAlias=sshd.service\nAlso=bar.service\n",
	     {"After=network.target host-only.service",
	      "Wants=network-online.target bar.service tpl@%i.service", "OnSuccess=bar.service",
	      "Conflicts=shutdown.target", "WantedBy=multi-user.target", "Also=bar.service"},
	     {"Requires=", "OnFailure=", "Alias="},
	     5},
	    {"[Unit]\nStartLimitAction=none\n[Service]\nX-Tool=1\nLoadCredential=tls\n"
	     "ImportCredential=tls.*\n",
	     {"StartLimitAction=none"},
	     {"X-Tool=1", "Credential="},
	     3},
	    {"[Unit]\nDescription=Tunnel %f on %H\n", {"Description=Tunnel %f on %H"}, {}, 0},
	    {"[Unit]\nDescription=x\n[X-Vendor]\nAnything=goes\n",
	     {"Description=x"},
	     {"Anything=goes", "[X-Vendor]"},
	     1},
	    // The guest's own user, by the guest's setpriv; "+" and a lone "!"
	    // run without it, PermissionsStartOnly= keeps it to ExecStart=.
	    {"[Service]\nUser=alice\nSupplementaryGroups=ssl-cert\nExecStart=/usr/sbin/food\n"
	     "ExecStartPre=+/bin/prep\nExecStartPost=!/bin/post\nExecStop=!!/bin/stop\n",
	     {"Environment=USER=alice LOGNAME=alice HOME=/var/lib/alice SHELL=/bin/sh",
	      "ExecStart=" + g +
	          " /usr/bin/setpriv --reuid=4242 --regid=4242 --groups=4242,29,110 -- "
	          "/usr/sbin/food",
	      "ExecStartPre=+" + g + " /bin/prep", "ExecStartPost=!" + g + " /bin/post",
	      "ExecStop=!!" + g +
	          " /usr/bin/setpriv --reuid=4242 --regid=4242 --groups=4242,29,110 -- /bin/stop"},
	     {"User=alice", "SupplementaryGroups=ssl-cert"},
	     0},
	    {"[Service]\nUser=4242\nGroup=audio\nPermissionsStartOnly=yes\nExecStartPre=/bin/prep\n"
	     "ExecStart=/usr/sbin/food\n",
	     {"ExecStartPre=" + g + " /bin/prep",
	      "ExecStart=" + g +
	          " /usr/bin/setpriv --reuid=4242 --regid=29 --groups=29,29 -- /usr/sbin/food"},
	     {"Group=audio", "PermissionsStartOnly=yes"},
	     0},
	    // Directories made in the image, where the guest's daemon finds
	    // them, before the guest's own commands.
	    {"[Service]\nExecStartPre=/bin/first\nUser=alice\nStateDirectory=food food/sub\n"
	     "StateDirectoryMode=0750\nRuntimeDirectory=food\nConfigurationDirectory=food\n"
	     "ExecStart=/usr/sbin/food\n",
	     {"ExecStartPre=" + g + " /usr/bin/install -d -m 0755 -o 4242 -g 4242 -- /run/food",
	      "Environment=RUNTIME_DIRECTORY=/run/food",
	      "ExecStartPre=" + g +
	          " /usr/bin/install -d -m 0750 -o 4242 -g 4242 -- /var/lib/food /var/lib/food/sub",
	      "Environment=STATE_DIRECTORY=/var/lib/food:/var/lib/food/sub",
	      "ExecStartPre=" + g + " /usr/bin/install -d -m 0755 -o 0 -g 0 -- /etc/food",
	      "ExecStopPost=" + g + " /bin/rm -rf -- /run/food"},
	     {"StateDirectory=food food/sub", "RuntimeDirectory=food"},
	     0},
	    {"[Service]\nRuntimeDirectory=food\nRuntimeDirectoryPreserve=yes\nExecStart=/bin/x\n",
	     {"ExecStartPre=" + g + " /usr/bin/install -d -m 0755 -o 0 -g 0 -- /run/food"},
	     {"ExecStopPost=" + g + " /bin/rm -rf -- /run/food"},
	     0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.unit);
		Made m = make(c.unit);
		ASSERT_TRUE(m.ok) << m.r.line << " " << m.r.key << ": " << m.r.why;
		for (const std::string &l : c.lines)
			EXPECT_TRUE(has_line(m.text, l)) << l << "\n---\n" << m.text;
		for (const std::string &a : c.absent)
			EXPECT_EQ(m.text.find(a), std::string::npos) << a << "\n---\n" << m.text;
		EXPECT_EQ(m.notes.size(), c.notes) << testing::PrintToString(m.notes);
		ASSERT_GE(m.text.size(), sandbox_block.size());
		EXPECT_EQ(m.text.substr(m.text.size() - sandbox_block.size()), sandbox_block);
	}
	// The guest's directories come before its own first command.
	Made m = make("[Service]\nExecStartPre=/bin/first\nStateDirectory=food\n");
	EXPECT_LT(m.text.find("/usr/bin/install"), m.text.find("/bin/first")) << m.text;
}

// What refuses the whole unit, with the line and the key it stands on.
TEST(SystemdUnit, Refusals)
{
	struct Case {
		std::string unit;
		int line;
		std::string key, why;
	} cases[] = {
	    {"[Service]\nEnvironmentFile=%E/shadow\n", 2, "EnvironmentFile", "specifier \"%E\""},
	    {"[Service]\nStandardOutput=truncate:%E/motd\n", 2, "StandardOutput", "\"%E\""},
	    {"[Service]\nExecStart=/bin/cat %h/.ssh/id\n", 2, "ExecStart", "\"%h\""},
	    {"[Service]\nEnvironment=DIR=%t\n", 2, "Environment", "\"%t\""},
	    {"[Service]\nExecStart=/bin/x 100%\n", 2, "ExecStart", "specifier"},
	    // An instance name may be "..", or unescape to a path of its own:
	    // never in a path that systemd opens.
	    {"[Service]\nEnvironmentFile=/etc/default/%i\n", 2, "EnvironmentFile", "\"%i\""},
	    {"[Service]\nPIDFile=/run/%I.pid\n", 2, "PIDFile", "\"%I\""},
	    {"[Service]\nWorkingDirectory=/srv/%j\n", 2, "WorkingDirectory", "\"%j\""},
	    {"[Service]\nReadWritePaths=/var/lib/%f\n", 2, "ReadWritePaths", "\"%f\""},
	    {"[Service]\nWorkingDirectory=~\n", 2, "WorkingDirectory", "not an absolute path"},
	    {"[Service]\nReadWritePaths=/var/../../etc\n", 2, "ReadWritePaths", "leaves the image"},
	    {"[Service]\nReadWritePaths=/dev/../../etc\n", 2, "ReadWritePaths", "leaves the image"},
	    {"[Service]\nPIDFile=/nowhere/pid\n", 2, "PIDFile", "does not resolve"},
	    {"[Service]\nPIDFile=/run/odd-link\n", 2, "PIDFile", "cannot hold as it is"},
	    {"[Service]\nReadWritePaths=/run/spaced-link\n", 2, "ReadWritePaths",
	     "cannot hold as it is"},
	    {"[Service]\nEnvironmentFile=/run/specifier-link\n", 2, "EnvironmentFile",
	     "cannot hold as it is"},
	    {"[Unit]\nFailureAction=reboot\n", 2, "FailureAction", "on the whole host: reboot"},
	    {"[Service]\nSuccessAction=poweroff-force\n", 2, "SuccessAction", "whole host"},
	    {"[Service]\nBindPaths=/x:../etc\n", 2, "BindPaths", "not an absolute path"},
	    {"[Service]\nRootDirectory=/srv\n", 2, "RootDirectory", "cannot serve"},
	    {"[Service]\nExecStart=/bin/true ; /usr/bin/touch /x\n", 2, "ExecStart",
	     "more than one command"},
	    {"[Service]\nExecStart=-\n", 2, "ExecStart", "marks without a command"},
	    {"[Service]\nExecStart=/bin/true \\", 2, "", "continued line at the end"},
	    {"[Service]\nExecStart=/bin/true ;\\\t\n[Install]\nWantedBy=multi-user.target\n", 2, "",
	     "a backslash at the end of a line, before blanks"},
	    {"[Service]\nExecStart=/bin/true \\\n", 2, "", "continued line at the end"},
	    // Behind guest-exec and a blank, a semicolon right after the marks
	    // stands alone.
	    {"[Service]\nExecStart=+; /usr/bin/touch /x\n", 2, "ExecStart",
	     "more than one command"},
	    {"[Service]\nNotASetting=1\n", 2, "NotASetting", "does not know"},
	    {"[Unit]\nExecStart=/bin/true\n", 2, "ExecStart", "out of its section"},
	    {"ExecStart=/bin/true\n", 1, "ExecStart", "outside any section"},
	    {"[Socket]\nListenStream=80\n", 1, "", "section that the converter does not know"},
	    {"[Service]\nthis is not a setting\n", 2, "", "neither a section"},
	    {"[Service]\nDynamicUser=yes\n", 0, "DynamicUser", "the guest does not know"},
	    {"[Service]\nUser=mallory\n", 0, "User", "no user \"mallory\""},
	    {"[Service]\nUser=alice\nGroup=wheel\n", 0, "Group", "no group \"wheel\""},
	    {"[Service]\nUser=alice\nExecStart=@/bin/x y\n", 3, "ExecStart", "argv[0]"},
	    {"[Service]\nUser=alice\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n", 3,
	     "AmbientCapabilities", "setpriv"},
	    {"[Service]\nStateDirectory=../etc\n", 0, "StateDirectory", "plain relative path"},
	    {"[Service]\nStateDirectory=/etc\n", 0, "StateDirectory", "plain relative path"},
	    {"[Service]\nStateDirectoryMode=rwx\n", 2, "StateDirectoryMode", "octal"},
	    {"[Service]\nRuntimeDirectory=x\nExecStartPre=\n", 3, "ExecStartPre", "emptied list"},
	    {"[Service]\nExecStart=/bin/true \\\n" + std::string(70000, 'x') + "\n", 2, "",
	     "a line of more than"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.unit.substr(0, 200));
		Made m = make(c.unit);
		EXPECT_FALSE(m.ok) << m.text;
		EXPECT_EQ(m.r.line, c.line);
		EXPECT_EQ(m.r.key, c.key);
		EXPECT_NE(std::string(m.r.why).find(c.why), std::string::npos) << m.r.why;
	}
}

// Lines as systemd reads them: continued lines joined, a comment not
// continued, blanks at the ends dropped, keys with blanks before "=".
TEST(SystemdUnit, LinesAsSystemdReadsThem)
{
	Made m = make("[Service]\n  ExecStart = /bin/echo a \\\n  b\n# c \\\nExecStop=/bin/stop\n"
	              "; ExecStart=/not/a/command\n");
	ASSERT_TRUE(m.ok) << m.r.why;
	EXPECT_TRUE(has_line(m.text, "ExecStart=" + g + " /bin/echo a    b")) << m.text;
	EXPECT_TRUE(has_line(m.text, "ExecStop=" + g + " /bin/stop")) << m.text;
	EXPECT_TRUE(has_line(m.text, "; ExecStart=/not/a/command")) << m.text;
	EXPECT_EQ(m.text.find("# c"), std::string::npos) << m.text;
}

// systemd ends a line at CRLF, at LF and at a lone CR; the converter reads
// CRLF as LF and refuses a unit with a lone CR, on the line it stands on.
TEST(SystemdUnit, CarriageReturns)
{
	struct Case {
		std::string text, taken;
		int refused_line; // 0: taken
	} cases[] = {
	    {"[Service]\r\nExecStart=/bin/true\r\n", "[Service]\nExecStart=/bin/true\n", 0},
	    {"[Service]\nExecStart=/bin/true\r\n", "[Service]\nExecStart=/bin/true\n", 0},
	    {"a\r\n\r\nb", "a\n\nb", 0},
	    {"", "", 0},
	    {"[Service]\rExecStart=/bin/true\n", "", 1},
	    {"[Service]\nExecStart=/bin/true\r", "", 2},
	    {"[Service]\r\nExecStart=/bin/true \\\r\n/tmp/x\r\r\n", "", 3},
	    {"a\n\n\r\n\rb", "", 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.text));
		std::string text = c.text;
		size_t len = text.size();
		refusal r = {};
		bool taken = take_crlf_line_ends(&text[0], &len, &r);
		EXPECT_EQ(taken, c.refused_line == 0);
		if (taken)
			EXPECT_EQ(std::string(text.c_str(), len), c.taken);
		else
			EXPECT_EQ(r.line, c.refused_line);
	}
}

} // namespace
