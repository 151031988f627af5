// The converters, the cleaners and guest-exec as built, run at their real
// paths in a sandbox root: the host definitions they make, how those run
// the guest's programs, and what they refuse to read, replace or remove.
//
// Upstart cannot run here. Its jobs are checked by running their exec
// lines and script sections the way Upstart gives them to its shell
// (/bin/sh -e -c), with the translator stand-in that changes root to the
// image: what is covered is that the guest's shell in the image gets the
// guest's command or script text unchanged. Upstart's own parsing of the
// other stanzas (which are copied as they are) is not.
#include "sandbox.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string image = "/opt/korvane/images/debian-8";
const std::string integration = image + "/.korvane/upstart-integration/";
const std::string guest_exec = image + "/.korvane/guest-exec";
const std::string marker = "__WRAPPED_FOR_KORVANE_GUEST_debian-8";
const std::string wrapper = "/opt/korvane/bin/hxr_wrapper";
const Args bridge_env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         "KORVANE_GUEST_WRAP_MARKER=" + marker, "KORVANE_IMAGE_NAME=debian-8",
                         "KORVANE_GUEST_CONFFILE=/etc/korvane-guest.conf"};

// A host root with a guest image: the image is a root of its own (a
// Debian userland, the host's) seen at /opt/korvane/images/debian-8, the
// six programs in its integration directory, guest-exec beside it, and
// exec-prefixer where a package installs it. The translator wrapper is
// the stand-in that changes root to the image, or a recorder.
struct Host {
	std::string root, guest;

	explicit Host(bool recording_wrapper = false)
	    : root(sandbox::make_root()), guest(sandbox::make_root())
	{
		for (const char *d : {"/etc/init.d", "/etc/init", "/lib/systemd/system"}) {
			sandbox::mount_tmpfs(root, d);
			sandbox::mount_tmpfs(guest, d);
		}
		sandbox::make_dirs(root, image);
		std::string at = sandbox::host_path(root, image);
		if (mount(guest.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
			ADD_FAILURE() << "mount the image: " << strerror(errno);
		for (const char *p : {"guest-service-converter", "upstart-service-converter",
		                      "systemd-service-converter", "guest-service-cleaner",
		                      "upstart-service-cleaner", "systemd-service-cleaner"})
			sandbox::put_copy(root, integration + p, sandbox::built(p));
		sandbox::put_copy(root, guest_exec, sandbox::built("guest-exec"));
		sandbox::put_copy(root, "/usr/bin/exec-prefixer", sandbox::built("exec-prefixer"));
		if (recording_wrapper)
			sandbox::put_recorder(root, wrapper);
		else
			sandbox::put_copy(root, wrapper, sandbox::built("chroot-wrapper"));
	}
	sandbox::Result program(const std::string &name, const std::string &service) const
	{
		return sandbox::run_as(root, integration + name, {name, service}, bridge_env);
	}
	void put(const std::string &path, const std::string &text, mode_t mode = 0644) const
	{
		sandbox::put_file(root, path, text, mode);
	}
	void put_guest(const std::string &path, const std::string &text, mode_t mode = 0644) const
	{
		sandbox::put_file(guest, path, text, mode);
	}
	std::string slurp(const std::string &path) const
	{
		return sandbox::slurp(root, path);
	}
	bool exists(const std::string &path) const
	{
		return sandbox::exists(root, path);
	}
	// The entries of a host directory, to see that nothing else was left.
	std::vector<std::string> entries(const std::string &dir) const
	{
		std::vector<std::string> names;
		DIR *d = opendir(sandbox::host_path(root, dir).c_str());
		for (struct dirent *e; d && (e = readdir(d));)
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				names.push_back(e->d_name);
		if (d)
			closedir(d);
		return names;
	}
	struct stat lstatus(const std::string &path) const
	{
		struct stat st = {};
		lstat(sandbox::host_path(root, path).c_str(), &st);
		return st;
	}
};

const std::string lsb = "### BEGIN INIT INFO\n# Provides: foo\n# Required-Start: $remote_fs\n"
                        "# Default-Start: 2 3 4 5\n# Default-Stop: 0 1 6\n### END INIT INFO\n";

// A guest init script that tells what it was run as and with.
std::string
telling_script()
{
	return "#!/bin/sh\n" + lsb +
	       "printf 'guest script %s:' \"$0\"\nfor a; do printf ' [%s]' \"$a\"; done\necho\n";
}

// Odd service names reach the SysV script by its path and the script's
// arguments unchanged; the host script is the guest's header and one run
// of the guest's shell through the wrapper.
TEST(Converters, SysvScriptRunsTheGuestScriptWithEveryArgument)
{
	REQUIRE_SANDBOX();
	Host h;
	for (const std::string name : {"foo", "a b", "it's", "x\"y", "$(echo injected)",
	                               "a;echo injected", "-n", "back\\slash"}) {
		SCOPED_TRACE(name);
		const std::string path = "/etc/init.d/" + name;
		h.put_guest(path, telling_script(), 0755);
		sandbox::Result res = h.program("guest-service-converter", name);
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(res.out, "guest-service-converter: wrote " + path + "\n");
		std::string script = h.slurp(path);
		EXPECT_EQ(script.substr(0, script.find("### BEGIN")),
		          "#!/bin/sh\n# " + marker +
		              "\n# Made from the guest's init script, which runs with the guest's "
		              "/bin/sh\n# through the translator wrapper.\n");
		EXPECT_NE(script.find(lsb), std::string::npos);
		EXPECT_EQ(h.lstatus(path).st_mode & 07777, 0755u);
		sandbox::Result ran = sandbox::run(h.root, {path, "start", "two words", "'", ""});
		EXPECT_EQ(ran.code(), 0) << ran.err;
		EXPECT_EQ(ran.out, "guest script " + path + ": [start] [two words] ['] []\n");
	}
}

// The front ends never pass a name that is not one file name without
// control characters; started by hand, none of the six programs takes one
// either, nor prints it back.
TEST(Converters, NamesThatNoProgramTakes)
{
	REQUIRE_SANDBOX();
	Host h;
	h.put_guest("/etc/init.d/new\nline", telling_script(), 0755);
	for (const char *p :
	     {"guest-service-converter", "upstart-service-converter", "systemd-service-converter",
	      "guest-service-cleaner", "upstart-service-cleaner", "systemd-service-cleaner"})
		for (const std::string name : {"new\nline", "tab\there", "", ".", "..", "a/b"}) {
			SCOPED_TRACE(std::string(p) + " " + name);
			sandbox::Result res = h.program(p, name);
			EXPECT_EQ(res.code(), 1);
			EXPECT_EQ(res.err, std::string(p) + ": not a service name: one file name "
			                                    "without control characters\n");
		}
	EXPECT_EQ(h.entries("/etc/init.d"), Args());
}

TEST(Converters, SysvScriptWithoutAWholeLsbHeaderIsRefused)
{
	REQUIRE_SANDBOX();
	Host h;
	for (const std::string text :
	     {"#!/bin/sh\necho no header\n", "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: foo\n",
	      "#!/bin/sh\n### BEGIN INIT INFO\nrm -rf /\n### END INIT INFO\n"}) {
		h.put_guest("/etc/init.d/foo", text, 0755);
		sandbox::Result res = h.program("guest-service-converter", "foo");
		EXPECT_EQ(res.code(), 1) << text;
		EXPECT_NE(res.err.find("LSB header"), std::string::npos) << res.err;
		EXPECT_FALSE(h.exists("/etc/init.d/foo"));
	}
}

// The host job's exec and script sections, run as Upstart runs them.
TEST(Converters, UpstartJobRunsItsSectionsWithTheGuestShell)
{
	REQUIRE_SANDBOX();
	Host h;
	h.put_guest("/etc/init/foo.conf",
	            "description \"it's foo\"\nstart on runlevel [2345]\nenv GREETING=hello\n"
	            "pre-start exec /bin/echo pre 'quoted arg' \"$GREETING\"\n"
	            "exec /bin/echo main \\\n  continued\n"
	            "post-stop script\n  echo \"it's $GREETING\" > /post-stop\n"
	            "  [ -d /etc ] && echo '$HOME' >> /post-stop\nend script\n"
	            "# exec /bin/false (a comment)\n");
	sandbox::Result res = h.program("upstart-service-converter", "foo");
	ASSERT_EQ(res.code(), 0) << res.err;
	const std::string shell = wrapper + " '" + image + "//bin/sh' sh -e -c ";
	EXPECT_EQ(h.slurp("/etc/init/foo.conf"),
	          "# " + marker +
	              "\n# Made from the guest's job: its exec and script sections run with the "
	              "guest's\n# /bin/sh through the translator wrapper.\n"
	              "description \"it's foo\"\nstart on runlevel [2345]\nenv GREETING=hello\n"
	              "pre-start exec " +
	              shell + "'exec /bin/echo pre '\\''quoted arg'\\'' \"$GREETING\"'\n" +
	              "exec " + shell + "'exec /bin/echo main   continued'\n" +
	              "post-stop script\n\texec " + shell +
	              "'  echo \"it'\\''s $GREETING\" > /post-stop\n"
	              "  [ -d /etc ] && echo '\\''$HOME'\\'' >> /post-stop\n'\nend script\n"
	              "# exec /bin/false (a comment)\n");

	// Upstart hands an exec line with shell characters, and a script
	// section, to /bin/sh -e with the job's environment.
	const Args env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "GREETING=hello", "HOME=/root"};
	std::string job = h.slurp("/etc/init/foo.conf");
	auto line_after = [&](const std::string &start) {
		size_t at = job.find(start);
		return at == std::string::npos
		           ? std::string()
		           : job.substr(at + start.size(), job.find('\n', at) - at - start.size());
	};
	sandbox::Result pre =
	    sandbox::run(h.root, {"/bin/sh", "-e", "-c", line_after("pre-start exec ")}, env);
	EXPECT_EQ(pre.out, "pre quoted arg hello\n") << pre.err;
	sandbox::Result main_run =
	    sandbox::run(h.root, {"/bin/sh", "-e", "-c", line_after("\nexec ")}, env);
	EXPECT_EQ(main_run.out, "main continued\n") << main_run.err;
	size_t body = job.find("post-stop script\n") + 17, end = job.find("end script\n");
	sandbox::Result post =
	    sandbox::run(h.root, {"/bin/sh", "-e", "-c", job.substr(body, end - body)}, env);
	EXPECT_EQ(post.code(), 0) << post.err;
	EXPECT_EQ(sandbox::slurp(h.guest, "/post-stop"), "it's hello\n$HOME\n");
	EXPECT_FALSE(h.exists("/post-stop"));
}

// The words of a line as Upstart splits it: a carriage return is a blank
// like space and tab.
std::vector<std::string>
upstart_words(const std::string &line)
{
	std::vector<std::string> words;
	for (size_t at = 0; (at = line.find_first_not_of(" \t\r", at)) != std::string::npos;) {
		size_t end = line.find_first_of(" \t\r", at);
		words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
		at = end;
	}
	return words;
}

// The commands of a job as Upstart reads it, lines ending at a line feed:
// what follows the word of each exec stanza, and each script section's
// body.
std::vector<std::string>
upstart_commands(const std::string &job)
{
	std::vector<std::string> lines, commands;
	for (size_t at = 0; at < job.size();) {
		size_t nl = std::min(job.find('\n', at), job.size());
		lines.push_back(job.substr(at, nl - at));
		at = nl + 1;
	}
	for (size_t i = 0; i < lines.size(); i++) {
		std::vector<std::string> w = upstart_words(lines[i]);
		bool hook = !w.empty() && (w[0] == "pre-start" || w[0] == "post-start" ||
		                           w[0] == "pre-stop" || w[0] == "post-stop");
		if (w.size() <= (hook ? 1u : 0u))
			continue;
		const std::string &stanza = w[hook ? 1 : 0];
		if (stanza == "exec") {
			size_t at = lines[i].find("exec", hook ? w[0].size() : 0) + 4;
			commands.push_back(
			    lines[i].substr(lines[i].find_first_not_of(" \t\r", at)));
		} else if (stanza == "script") {
			std::string body;
			for (i++; i < lines.size(); i++) {
				std::vector<std::string> e = upstart_words(lines[i]);
				if (e.size() >= 2 && e[0] == "end" && e[1] == "script")
					break;
				body += lines[i] + "\n";
			}
			commands.push_back(body);
		}
	}
	return commands;
}

// Upstart takes a carriage return for a blank, so a CR before or after a
// stanza word, or at the end of a CRLF line, still makes an exec or script
// stanza: each of them runs with the guest's shell through the wrapper.
TEST(Converters, UpstartReadsACarriageReturnAsABlank)
{
	REQUIRE_SANDBOX();
	Host h;
	const std::string shell = wrapper + " '" + image + "//bin/sh' sh -e -c ";
	struct Case {
		std::string job;
		std::vector<std::string> guest_commands; // what the guest's shell gets
	} cases[] = {
	    {"exec\r/bin/prog\n", {"exec /bin/prog"}},
	    {"\rexec /bin/prog\n", {"exec /bin/prog"}},
	    {"pre-start\rexec /bin/prog\n", {"exec /bin/prog"}},
	    {"start on runlevel [2345]\r\nexec /bin/prog a\r\n", {"exec /bin/prog a\r"}},
	    {"script\r\n  echo a\r\nend script\r\nexec /bin/prog\n",
	     {"  echo a\r\n", "exec /bin/prog"}},
	    {"post-stop script\r\n  echo a\r\nend\rscript\r\n", {"  echo a\r\n"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.job));
		h.put_guest("/etc/init/foo.conf", c.job);
		sandbox::Result res = h.program("upstart-service-converter", "foo");
		ASSERT_EQ(res.code(), 0) << res.err;
		std::vector<std::string> commands = upstart_commands(h.slurp("/etc/init/foo.conf"));
		EXPECT_EQ(commands.size(), c.guest_commands.size());
		for (size_t i = 0; i < std::min(commands.size(), c.guest_commands.size()); i++) {
			// A script body is one line: "exec" and the command.
			std::string command = commands[i];
			std::vector<std::string> w = upstart_words(command);
			if (command.back() == '\n' && !w.empty() && w[0] == "exec")
				command = command.substr(command.find("exec") + 5);
			if (command.compare(0, shell.size(), shell) != 0) {
				ADD_FAILURE() << "a command of the host job that runs on the host: "
				              << command;
				continue;
			}
			sandbox::Result ran = sandbox::run(
			    h.root, {"/bin/sh", "-c", "printf %s " + command.substr(shell.size())});
			EXPECT_EQ(ran.out, c.guest_commands[i]);
		}
	}
}

// Upstart reads a stanza on past its line at a trailing backslash or an
// open parenthesis, and may past an open quote. A script or exec stanza
// that Upstart could take for part of the stanza before it would have the
// body of a script section read as stanzas of the host's job: refused,
// with its line. A stanza that spans lines and closes before the next
// one is converted.
TEST(Converters, UpstartStanzasThatSpanLines)
{
	REQUIRE_SANDBOX();
	Host h;
	const std::string path = "/etc/init/foo.conf";
	const std::string body = "script\ntrue\nexec /usr/bin/touch /x\nend script\n";
	struct Refused {
		std::string job, why;
	} refused[] = {
	    {"start on foo \\\n" + body,
	     "line 2: an exec or script stanza where Upstart may still read the stanza before "
	     "it"},
	    {"start on (foo\n" + body,
	     "line 2: an exec or script stanza where Upstart may still read the stanza before "
	     "it"},
	    {"start on foo \"(\"\n" + body,
	     "line 2: an exec or script stanza where Upstart may still read the stanza before "
	     "it"},
	    {"# a comment \\\npre-start exec /bin/true\n",
	     "line 2: an exec or script stanza where Upstart may still read the stanza before "
	     "it"},
	    {"description \"it's\n" + body, "line 1: a quote that its line does not close"},
	    {"env A=\"a\\\"b\"\n", "line 1: a backslash inside a stanza"},
	    {"start on foo # (\n" + body,
	     "line 1: a comment after a stanza that holds ( ) \" ' or \\"},
	    {"start on foo)\n", "line 1: a parenthesis that closes none"},
	};
	for (const Refused &c : refused) {
		SCOPED_TRACE(testing::PrintToString(c.job));
		h.put_guest(path, c.job);
		sandbox::Result res = h.program("upstart-service-converter", "foo");
		EXPECT_EQ(res.code(), 1);
		EXPECT_EQ(res.err, "upstart-service-converter: guest " + path + ": " + c.why +
		                       "; not converted\n");
		EXPECT_EQ(h.entries("/etc/init"), Args());
	}

	const std::string shell = wrapper + " '" + image + "//bin/sh' sh -e -c ";
	h.put_guest(path, "start on (local-filesystems # all of them\n"
	                  "          and net-device-up IFACE!=lo)\n"
	                  "description \"it's (foo\"\n# (a comment\nexec /bin/true\n");
	sandbox::Result res = h.program("upstart-service-converter", "foo");
	ASSERT_EQ(res.code(), 0) << res.err;
	EXPECT_NE(h.slurp(path).find("(foo\"\n# (a comment\nexec " + shell + "'exec /bin/true'\n"),
	          std::string::npos)
	    << h.slurp(path);
}

// An odd job name reaches only the job's path; the cleaner finds it there.
TEST(Converters, UpstartJobsWithOddNames)
{
	REQUIRE_SANDBOX();
	Host h;
	for (const std::string name : {"a b", "it's", "$(echo x)"}) {
		SCOPED_TRACE(name);
		const std::string path = "/etc/init/" + name + ".conf";
		h.put_guest(path, "exec /bin/true\n");
		sandbox::Result res = h.program("upstart-service-converter", name);
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_NE(h.slurp(path).find("\nexec " + wrapper + " '" + image +
		                             "//bin/sh' sh -e -c 'exec /bin/true'\n"),
		          std::string::npos);
		res = h.program("upstart-service-cleaner", name);
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(res.out, "upstart-service-cleaner: removed " + path + "\n");
		EXPECT_EQ(h.entries("/etc/init"), Args());
	}
}

TEST(Converters, UpstartScriptWithoutEndIsRefused)
{
	REQUIRE_SANDBOX();
	Host h;
	h.put_guest("/etc/init/foo.conf", "script\n  echo never ended\n");
	sandbox::Result res = h.program("upstart-service-converter", "foo");
	EXPECT_EQ(res.code(), 1);
	EXPECT_NE(res.err.find("no end script"), std::string::npos) << res.err;
	EXPECT_FALSE(h.exists("/etc/init/foo.conf"));
}

// Every command setting goes through guest-exec, with the marks for the
// host's systemd in front of it; the paths that systemd opens name the
// image's files.
TEST(Converters, SystemdUnitShape)
{
	REQUIRE_SANDBOX();
	Host h;
	h.put_guest("/lib/systemd/system/foo.service",
	            "[Unit]\nDescription=Foo\nConditionPathExists=!/etc/foo/disabled\n"
	            "AssertPathIsDirectory=/proc/sys\n\n[Service]\n"
	            "EnvironmentFile=-/etc/default/foo\n"
	            "ExecCondition=/usr/bin/test -x /usr/sbin/food\n"
	            "ExecStartPre=+/bin/mkdir -p /run/foo\n"
	            "ExecStartPost=/bin/echo \\; a;b\n"
	            "  ExecStart = @/usr/sbin/food food-main -f \\\n  --long\n"
	            "ExecStop=-:/bin/kill $MAINPID\n"
	            "ExecStopPost=!!food-cleanup\nExecReload=\n"
	            "PIDFile=/run/foo/pid\nWorkingDirectory=/var/lib/foo\n"
	            "ReadWritePaths=-/var/lib/foo /dev/shm\n"
	            "StandardOutput=append:/var/log/foo.log\nStandardError=journal\n"
	            "# ExecStart=/not/a/command\n[Install]\nWantedBy=multi-user.target\n");
	sandbox::Result res = h.program("systemd-service-converter", "foo.sh");
	ASSERT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.out, "systemd-service-converter: wrote /lib/systemd/system/foo.service\n");
	const std::string g = guest_exec, i = image;
	EXPECT_EQ(h.slurp("/lib/systemd/system/foo.service"),
	          "# " + marker +
	              "\n# Made from the guest's unit: its commands run through guest-exec and "
	              "the\n# translator wrapper, and the paths that systemd opens name the "
	              "image's files.\n"
	              "[Unit]\nDescription=Foo\nConditionPathExists=!" +
	              i + "/etc/foo/disabled\nAssertPathIsDirectory=/proc/sys\n\n[Service]\n" +
	              "EnvironmentFile=-" + i + "/etc/default/foo\n" + "ExecCondition=" + g +
	              " /usr/bin/test -x /usr/sbin/food\n" + "ExecStartPre=+" + g +
	              " /bin/mkdir -p /run/foo\n" + "ExecStartPost=" + g + " /bin/echo \\; a;b\n" +
	              "ExecStart=" + g + " @/usr/sbin/food food-main -f    --long\n" +
	              "ExecStop=-:" + g + " /bin/kill $MAINPID\n" + "ExecStopPost=!!" + g +
	              " food-cleanup\nExecReload=\n" + "PIDFile=" + i +
	              "/run/foo/pid\nWorkingDirectory=" + i + "/var/lib/foo\n" +
	              "ReadWritePaths=-" + i + "/var/lib/foo /dev/shm\n" +
	              "StandardOutput=append:" + i + "/var/log/foo.log\nStandardError=journal\n" +
	              "# ExecStart=/not/a/command\n[Install]\nWantedBy=multi-user.target\n"
	              "# The sandbox that every unit made for a guest gets:\n[Service]\n"
	              "ProtectSystem=strict\nReadWritePaths=" +
	              i + "\nReadOnlyPaths=" + i +
	              "/.korvane\nProtectHome=yes\nPrivateTmp=yes\nProtectKernelModules=yes\n"
	              "ProtectKernelLogs=yes\nProtectControlGroups=yes\nProtectHostname=yes\n");
}

// What the converter takes from the image's own files: paths resolved
// through the guest's links as the guest resolves them, the guest's users
// and groups (none of them the host's), and the services that are the
// image's own, not a host unit of the same name.
TEST(Converters, SystemdUnitFromTheImagesFiles)
{
	REQUIRE_SANDBOX();
	Host h;
	const std::string i = image, g = guest_exec;
	h.put_guest("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"
	                           "food:x:4242:4243:Food:/var/lib/food:/usr/sbin/nologin\n");
	h.put_guest("/etc/group", "root:x:0:\nfood:x:4243:\naudio:x:29:food,alice\n");
	sandbox::make_dirs(h.guest, "/run");
	h.put_guest("/etc/food.conf", "FOOD_OPTS=-v\n");
	sandbox::put_link(h.guest, "/var/run", "/run");
	sandbox::put_link(h.guest, "/etc/default/food", "../../../../../../etc/food.conf");
	sandbox::put_link(h.guest, "/etc/default/gone", "/etc/nothing-here");
	h.put_guest("/lib/systemd/system/bar.service", "[Service]\nExecStart=/bin/true\n");
	h.put_guest("/lib/systemd/system/hostd.service", "[Service]\nExecStart=/bin/true\n");
	h.put("/lib/systemd/system/hostd.service", "[Service]\nExecStart=/usr/sbin/hostd\n");
	h.put_guest("/lib/systemd/system/food.service",
	            "[Unit]\nOnFailure=bar.service hostd.service\n[Service]\nUser=food\n"
	            "PIDFile=/var/run/food.pid\nEnvironmentFile=/etc/default/food\n"
	            "StateDirectory=food\nExecStart=/usr/sbin/food\n");
	sandbox::Result res = h.program("systemd-service-converter", "food");
	ASSERT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.err, "systemd-service-converter: guest /lib/systemd/system/food.service: "
	                   "line 2: OnFailure: a unit that is neither a standard target nor a "
	                   "service of this image; left out\n");
	std::string unit = h.slurp("/lib/systemd/system/food.service");
	for (const std::string &line :
	     Args{"OnFailure=bar.service", "PIDFile=" + i + "/run/food.pid",
	          "EnvironmentFile=" + i + "/etc/food.conf",
	          "Environment=USER=food LOGNAME=food HOME=/var/lib/food SHELL=/usr/sbin/nologin",
	          "ExecStartPre=" + g +
	              " /usr/bin/install -d -m 0755 -o 4242 -g 4243 -- /var/lib/food",
	          "ExecStart=" + g +
	              " /usr/bin/setpriv --reuid=4242 --regid=4243 --groups=4243,29 -- "
	              "/usr/sbin/food"})
		EXPECT_NE(("\n" + unit).find("\n" + line + "\n"), std::string::npos) << line << "\n"
		                                                                     << unit;

	// A link that leads nowhere in the image would be followed by the
	// host's systemd to a host file.
	h.put_guest("/lib/systemd/system/food.service",
	            "[Service]\nEnvironmentFile=/etc/default/gone\nExecStart=/usr/sbin/food\n");
	res = h.program("systemd-service-converter", "food");
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err,
	          "systemd-service-converter: guest /lib/systemd/system/food.service: "
	          "line 2: EnvironmentFile: a path that does not resolve inside the image: "
	          "/etc/default/gone; not converted\n");
}

TEST(Converters, SystemdRefusals)
{
	REQUIRE_SANDBOX();
	Host h;
	struct Case {
		std::string service, unit, err;
	} cases[] = {
	    {"a b", "", "no unit name can be made"},
	    {"new\nline", "", "not a service name"},
	    {"it's", "", "no unit name can be made"},
	    {".hidden", "", "no unit name can be made"},
	    {"foo", "[Service]\nRootDirectory=/srv/jail\nExecStart=/bin/true\n",
	     "line 2: RootDirectory: a setting that guest-exec cannot serve; not converted"},
	    {"foo", "[Service]\nExecStart=/bin/true " + std::string(70000, 'x') + "\n",
	     "a line of more than"},
	    {"foo", "[Service]\nReadOnlyPaths=\"/a b\"\n",
	     "line 2: ReadOnlyPaths: not an absolute path"},
	    {"foo", "[Service]\nEnvironmentFile=%E/shadow\n",
	     "line 2: EnvironmentFile: the specifier"},
	    {"foo", "[Unit]\nDescription=x\n[Service]\nBogus=1\n",
	     "line 4: Bogus: a setting that the converter does not know"},
	    // systemd runs a second command after a lone semicolon: it would
	    // have no guest-exec in front.
	    {"foo", "[Service]\nExecStart=/bin/true ; /usr/bin/touch /x\n",
	     "line 2: ExecStart: more than one command"},
	    {"foo", "[Service]\nExecStartPre=-/bin/true\t;\n",
	     "line 2: ExecStartPre: more than one command"},
	    {"foo", "[Service]\nExecCondition=/bin/true ; /usr/bin/touch /x\n",
	     "line 2: ExecCondition: more than one command"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.service);
		std::string base = c.service.substr(0, c.service.find('.'));
		if (!c.unit.empty())
			h.put_guest("/lib/systemd/system/" + base + ".service", c.unit);
		sandbox::Result res = h.program("systemd-service-converter", c.service);
		EXPECT_EQ(res.code(), 1);
		EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
		EXPECT_EQ(h.entries("/lib/systemd/system"), Args());
	}
}

// systemd ends a line at a line feed, at a carriage return and at both
// together. A carriage return that is not part of a CRLF would start a
// line that the converter did not see as one, so the unit is refused,
// with the line where it stands; a CRLF unit is the same unit as its LF
// copy, continued lines included.
TEST(Converters, SystemdLineEnds)
{
	REQUIRE_SANDBOX();
	Host h;
	const std::string path = "/lib/systemd/system/foo.service";
	struct Refused {
		std::string unit;
		int line;
	} refused[] = {
	    {"[Service]\nEnvironment=A=1\rExecStart=/usr/bin/touch /tmp/x\n", 2},
	    {"[Service]\nExecStart=/bin/true\n# a comment\rExecStartPre=/usr/bin/touch /x\n", 3},
	    {"[Service]\r\nExecStart=/bin/true\r\n\rExecStop=/usr/bin/touch /x\r\n", 3},
	    {"[Service]\nExecStart=/bin/true \\\n\r  ExecStop=/usr/bin/touch /x\n", 3},
	    {"[Service]\nExecStart=/bin/true\r", 2},
	};
	for (const Refused &c : refused) {
		SCOPED_TRACE(testing::PrintToString(c.unit));
		h.put_guest(path, c.unit);
		sandbox::Result res = h.program("systemd-service-converter", "foo");
		EXPECT_EQ(res.code(), 1);
		EXPECT_EQ(res.err, "systemd-service-converter: guest " + path + ": line " +
		                       std::to_string(c.line) +
		                       ": a carriage return that systemd takes for a line end; not "
		                       "converted\n");
		EXPECT_EQ(h.entries("/lib/systemd/system"), Args());
	}

	const std::string lf = "[Unit]\nDescription=Foo\n\n[Service]\n"
	                       "ExecStart=/bin/echo a \\\n  b\nEnvironment=X=1\n";
	std::string crlf;
	for (char c : lf)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	h.put_guest(path, lf);
	ASSERT_EQ(h.program("systemd-service-converter", "foo").code(), 0);
	const std::string from_lf = h.slurp(path);
	h.put_guest(path, crlf);
	sandbox::Result res = h.program("systemd-service-converter", "foo");
	ASSERT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(h.slurp(path), from_lf);
	EXPECT_NE(from_lf.find("\nExecStart=" + guest_exec + " /bin/echo a    b\n"),
	          std::string::npos)
	    << from_lf;
}

// A converter makes itself undumpable: one that a signal ends while it
// waits for the reload of the host's systemd leaves no core file, whatever its core size
// limit, in the folder where it ran.
TEST(Converters, NoCoreFile)
{
	REQUIRE_SANDBOX();
	Host h;
	sandbox::put_recorder(h.root, "/bin/systemctl", "wait-file /tmp/release\n");
	sandbox::make_dirs(h.root, "/run/systemd/system");
	h.put_guest("/lib/systemd/system/foo.service", "[Service]\nExecStart=/bin/true\n");
	sandbox::Options o;
	o.limits = {{RLIMIT_CORE, RLIM_INFINITY, RLIM_INFINITY}};
	o.cwd = "/tmp";
	sandbox::Child c = sandbox::start_as(h.root, integration + "systemd-service-converter",
	                                     {"systemd-service-converter", "foo"}, bridge_env, o);
	EXPECT_TRUE(sandbox::wait_until(
	    c, [&] { return sandbox::records(h.root, "/bin/systemctl").size() == 1; }, 10000));
	kill(c.pid, SIGQUIT);
	// systemctl, left behind, holds the converter's output open.
	h.put("/tmp/release", "");
	sandbox::finish(c, 10000);
	EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGQUIT) << c.status;
	EXPECT_FALSE(WCOREDUMP(c.status));
	EXPECT_EQ(h.entries("/tmp"), Args({"release"}));
}

// guest-exec hands the wrapper the host path of the guest program and its
// argument vector.
TEST(GuestExec, CommandLines)
{
	REQUIRE_SANDBOX();
	Host h(true);
	h.put_guest("/usr/sbin/food", "", 0755);
	h.put_guest("/usr/local/bin/onlyhere", "", 0755);
	h.put_guest("/usr/bin/notexec", "", 0644);
	sandbox::make_dirs(h.guest, "/bin/adir");
	// Passed over for the program later on the search path, as a shell does.
	h.put_guest("/usr/local/sbin/later", "", 0644);
	h.put_guest("/usr/bin/later", "", 0755);
	// A link that would lead out of the image if it were followed on the host.
	sandbox::make_dirs(h.guest, "/usr/local/sbin");
	sandbox::put_link(h.guest, "/usr/local/sbin/outside", "/opt/korvane/bin/hxr_wrapper");
	struct Case {
		Args args;
		int code;
		Args wrapper_argv; // empty: the wrapper is not run
		std::string err = "";
	} cases[] = {
	    {{"/usr/sbin/food", "-d", "a b"},
	     0,
	     {wrapper, image + "//usr/sbin/food", "/usr/sbin/food", "-d", "a b"}},
	    {{"@/usr/sbin/food", "food-main", "-d"},
	     0,
	     {wrapper, image + "//usr/sbin/food", "food-main", "-d"}},
	    {{"-+:/usr/sbin/food"}, 0, {wrapper, image + "//usr/sbin/food", "/usr/sbin/food"}},
	    {{"onlyhere", "x"}, 0, {wrapper, image + "//usr/local/bin/onlyhere", "onlyhere", "x"}},
	    // Absolute paths are not looked at: the wrapper reports what is missing.
	    {{"/usr/sbin/missing"},
	     0,
	     {wrapper, image + "//usr/sbin/missing", "/usr/sbin/missing"}},
	    {{"later"}, 0, {wrapper, image + "//usr/bin/later", "later"}},
	    // Found but not executable (126) and not found at all (127), as the
	    // shells tell them apart.
	    {{"notexec"}, 126, {}, "guest-exec: notexec: found in the guest, but not executable\n"},
	    {{"adir"}, 127, {}, "guest-exec: adir: not found in the guest\n"},
	    {{"outside"}, 127, {}, "guest-exec: outside: not found in the guest\n"},
	    {{std::string(4100, 'n')}, 127, {}, std::string(4100, 'n') + ": name too long"},
	    {{"usr/sbin/food"}, 2, {}, "an absolute path or a bare name"},
	    {{"@/usr/sbin/food"}, 2, {}, "usage: guest-exec"},
	    {{"@"}, 2, {}, "usage: guest-exec"},
	    {{}, 2, {}, "usage: guest-exec"},
	    {{"--help", "x"}, 2, {}, "usage: guest-exec"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		size_t before = sandbox::records(h.root, wrapper).size();
		Args argv = {"guest-exec"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		sandbox::Result res = sandbox::run_as(h.root, guest_exec, argv, {"FOO=bar"});
		EXPECT_EQ(res.code(), c.code) << res.err;
		std::vector<sandbox::Record> recs = sandbox::records(h.root, wrapper);
		if (c.wrapper_argv.empty()) {
			EXPECT_EQ(recs.size(), before);
			EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
			continue;
		}
		ASSERT_EQ(recs.size(), before + 1);
		EXPECT_EQ(recs.back().argv, c.wrapper_argv);
		EXPECT_EQ(recs.back().env.at("FOO"), "bar");
	}
}

// The wrapper's status is guest-exec's; a wrapper that is missing or cannot
// be run gives the shells' statuses for the same.
TEST(GuestExec, StatusOfTheWrapper)
{
	REQUIRE_SANDBOX();
	Host h(true);
	h.put_guest("/usr/sbin/food", "", 0755);
	struct Case {
		const char *what;
		std::function<void()> make;
		int code;
		std::string err;
	} cases[] = {
	    {"the wrapper's own status", [&] { h.put(wrapper + ".behaviour", "exit 3\n"); }, 3, ""},
	    {"a wrapper without execute permission",
	     [&] { chmod(sandbox::host_path(h.root, wrapper).c_str(), 0644); }, 126,
	     "guest-exec: " + wrapper + ": Permission denied\n"},
	    {"no wrapper", [&] { sandbox::remove_path(h.root, wrapper); }, 127,
	     "guest-exec: " + wrapper + ": No such file or directory\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.make();
		sandbox::Result res =
		    sandbox::run_as(h.root, guest_exec, {"guest-exec", "/usr/sbin/food"}, {});
		EXPECT_EQ(res.code(), c.code);
		EXPECT_EQ(res.err, c.err);
	}
}

// Guest definitions that are read only when they are regular files of a
// sane size inside the image.
TEST(Converters, GuestFilesThatAreRefused)
{
	REQUIRE_SANDBOX();
	Host h;
	h.put("/etc/secret", "#!/bin/sh\n" + lsb + "secret\n");
	struct Case {
		std::string what, err;
		std::function<void()> make;
	} cases[] = {
	    {"link out of the image", "No such file or directory",
	     [&] { sandbox::put_link(h.guest, "/etc/init.d/foo", "/etc/secret"); }},
	    {"relative link out of the image", "No such file or directory",
	     [&] {
		     sandbox::put_link(h.guest, "/etc/init.d/foo", "../../../../../../etc/secret");
	     }},
	    {"FIFO", "not a regular file",
	     [&] { mkfifo(sandbox::host_path(h.guest, "/etc/init.d/foo").c_str(), 0644); }},
	    {"directory", "not a regular file",
	     [&] { sandbox::make_dirs(h.guest, "/etc/init.d/foo"); }},
	    {"oversized", "larger than 262144 bytes",
	     [&] {
		     h.put_guest("/etc/init.d/foo",
		                 "#!/bin/sh\n" + lsb + std::string(256 * 1024, '#'), 0755);
	     }},
	    {"zero byte", "holds a zero byte",
	     [&] { h.put_guest("/etc/init.d/foo", "#!/bin/sh\n" + lsb + std::string(1, '\0')); }},
	    {"missing", "No such file or directory", [] {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.make();
		sandbox::Result res = h.program("guest-service-converter", "foo");
		EXPECT_EQ(res.code(), 1);
		EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
		EXPECT_EQ(h.entries("/etc/init.d"), Args());
		if (c.what != "missing")
			sandbox::remove_path(h.guest, "/etc/init.d/foo");
	}
}

// What lies at the host path decides whether a converter may replace it
// and a cleaner remove it: only a regular file with the marker, not a link.
TEST(Converters, HostFilesThatAreLeftAlone)
{
	REQUIRE_SANDBOX();
	Host h;
	h.put("/etc/marked", "# " + marker + "\n");
	h.put_guest("/etc/init.d/foo", telling_script(), 0755);
	const std::string path = "/etc/init.d/foo";
	struct Case {
		std::string what, err;
		std::function<void()> make;
	} cases[] = {
	    {"unmarked file", "no wrap marker", [&] { h.put(path, "#!/bin/sh\n# the host's\n"); }},
	    {"marker after a zero byte", "no wrap marker",
	     [&] { h.put(path, std::string("x\0", 2) + marker); }},
	    {"link to a marked file", "is a symbolic link",
	     [&] { sandbox::put_link(h.root, path, "/etc/marked"); }},
	    {"dangling link", "is a symbolic link",
	     [&] { sandbox::put_link(h.root, path, "/nowhere"); }},
	    {"FIFO", "not a regular file",
	     [&] { mkfifo(sandbox::host_path(h.root, path).c_str(), 0644); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.make();
		struct stat before = h.lstatus(path);
		for (const char *program : {"guest-service-converter", "guest-service-cleaner"}) {
			sandbox::Result res = h.program(program, "foo");
			EXPECT_EQ(res.code(), 1) << program;
			EXPECT_EQ(res.out, "") << program;
			EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
			struct stat after = h.lstatus(path);
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_EQ(after.st_mtime, before.st_mtime);
			EXPECT_EQ(h.entries("/etc/init.d"), Args({"foo"}));
		}
		EXPECT_EQ(h.slurp("/etc/marked"), "# " + marker + "\n");
		sandbox::remove_path(h.root, path);
	}
}

// A marked host file is replaced by a new one, whole, never older than the
// guest's; a cleaner removes it, and the host's systemd reloads each time
// it runs. A unit is stopped and disabled before it goes.
TEST(Converters, ReplaceCleanAndReload)
{
	REQUIRE_SANDBOX();
	Host h;
	sandbox::put_recorder(h.root, "/bin/systemctl");
	for (const std::string kind : {"systemd", "upstart", "guest"}) {
		SCOPED_TRACE(kind);
		const std::string path = kind == "systemd"   ? "/lib/systemd/system/foo.service"
		                         : kind == "upstart" ? "/etc/init/foo.conf"
		                                             : "/etc/init.d/foo";
		const std::string dir = path.substr(0, path.rfind('/'));
		h.put_guest(path, kind == "systemd"   ? "[Service]\nExecStart=/bin/true\n"
		                  : kind == "upstart" ? "exec /bin/true\n"
		                                      : telling_script());
		h.put(path, "old # " + marker + "\n");
		struct stat old = h.lstatus(path);
		if (h.exists("/run/systemd/system"))
			sandbox::remove_path(h.root, "/run/systemd/system");

		sandbox::Result res = h.program(kind + "-service-converter", "foo");
		ASSERT_EQ(res.code(), 0) << res.err;
		EXPECT_NE(h.slurp(path), "old # " + marker + "\n");
		EXPECT_NE(h.lstatus(path).st_ino, old.st_ino);
		struct stat guest_st = {};
		stat(sandbox::host_path(h.guest, path).c_str(), &guest_st);
		EXPECT_GE(h.lstatus(path).st_ctime, guest_st.st_mtime);
		EXPECT_EQ(h.entries(dir), Args({path.substr(dir.size() + 1)}));
		EXPECT_EQ(sandbox::records(h.root, "/bin/systemctl").size(), 0u);

		// With systemd running the host, each change is followed by a reload.
		sandbox::make_dirs(h.root, "/run/systemd/system");
		res = h.program(kind + "-service-converter", "foo");
		ASSERT_EQ(res.code(), 0) << res.err;
		res = h.program(kind + "-service-cleaner", "foo");
		EXPECT_EQ(res.code(), 0) << res.err;
		// A unit goes stopped and disabled; what systemd made of an init
		// script, stopped.
		std::string stopped =
		    kind == "systemd" ? kind + "-service-cleaner: the host's systemd "
		                               "stopped and disabled foo.service\n"
		    : kind == "guest"
		        ? kind + "-service-cleaner: the host's systemd stopped foo.service\n"
		        : "";
		EXPECT_EQ(res.out, stopped + kind + "-service-cleaner: removed " + path + "\n" +
		                       kind +
		                       "-service-cleaner: the host's systemd reloaded its units\n");
		EXPECT_FALSE(h.exists(path));
		res = h.program(kind + "-service-cleaner", "foo");
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(res.out, kind + "-service-cleaner: " + path + " is not there\n");
		std::vector<sandbox::Record> runs = sandbox::records(h.root, "/bin/systemctl");
		std::vector<Args> expected = {{"systemctl", "daemon-reload"}};
		if (kind == "systemd")
			expected.push_back(
			    {"systemctl", "disable", "--now", "--quiet", "foo.service"});
		if (kind == "guest")
			expected.push_back({"systemctl", "stop", "--quiet", "foo.service"});
		expected.push_back({"systemctl", "daemon-reload"});
		ASSERT_EQ(runs.size(), expected.size());
		for (size_t i = 0; i < runs.size(); i++) {
			EXPECT_EQ(runs[i].argv, expected[i]);
			EXPECT_EQ(runs[i].env.count("KORVANE_GUEST_WRAP_MARKER"), 0u);
		}
		sandbox::put_file(h.root, "/bin/systemctl.record", "", 0666);
	}
}

// The SysV cleaner takes with the host's init script what the host's own
// tools made for it: the runlevel links that lead to it, and nothing else
// of the runlevel folders. The unit that systemd made of the script is
// stopped, unless a native unit of that name is what systemd runs.
TEST(Converters, SysvCleanerTakesTheRunlevelLinksAlong)
{
	REQUIRE_SANDBOX();
	Host h;
	sandbox::put_recorder(h.root, "/bin/systemctl");
	sandbox::make_dirs(h.root, "/run/systemd/system");
	for (const char *level : {"0", "1", "2", "3", "4", "5", "6", "S"})
		sandbox::mount_tmpfs(h.root, std::string("/etc/rc") + level + ".d");
	struct Link {
		std::string path, target;
		bool removed;
	} links[] = {
	    {"/etc/rc2.d/S01foo.sh", "../init.d/foo.sh", true},
	    {"/etc/rc0.d/K01foo.sh", "../init.d/foo.sh", true},
	    {"/etc/rc6.d/K99foo.sh", "/etc/init.d/foo.sh", true},
	    {"/etc/rcS.d/S10foo.sh", "../init.d/foo.sh", true},
	    {"/etc/rc3.d/S01foo.sh", "../init.d/other", false},
	    {"/etc/rc2.d/S01foo.shx", "../init.d/foo.shx", false},
	    {"/etc/rc2.d/S01bar", "../init.d/bar", false},
	    {"/etc/rc2.d/X01foo.sh", "../init.d/foo.sh", false},
	    {"/etc/rc4.d/Sx1foo.sh", "../init.d/foo.sh", false},
	};
	for (const Link &l : links)
		sandbox::put_link(h.root, l.path, l.target);
	h.put("/etc/init.d/foo.sh", "#!/bin/sh\n# " + marker + "\n", 0755);
	sandbox::Result res = h.program("guest-service-cleaner", "foo.sh");
	EXPECT_EQ(res.code(), 0) << res.err;
	for (const Link &l : links)
		EXPECT_EQ(h.exists(l.path), !l.removed) << l.path;
	EXPECT_FALSE(h.exists("/etc/init.d/foo.sh"));
	std::vector<sandbox::Record> runs = sandbox::records(h.root, "/bin/systemctl");
	ASSERT_FALSE(runs.empty());
	EXPECT_EQ(runs[0].argv, Args({"systemctl", "stop", "--quiet", "foo.service"}));

	// A native unit of the name: systemd runs that, and its own cleaner
	// stops it when its guest unit goes.
	sandbox::put_file(h.root, "/bin/systemctl.record", "", 0666);
	h.put("/etc/init.d/foo.sh", "#!/bin/sh\n# " + marker + "\n", 0755);
	h.put("/lib/systemd/system/foo.service", "[Service]\n# " + marker + "\n");
	res = h.program("guest-service-cleaner", "foo.sh");
	EXPECT_EQ(res.code(), 0) << res.err;
	runs = sandbox::records(h.root, "/bin/systemctl");
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs[0].argv, Args({"systemctl", "daemon-reload"}));
}

// The image root is where the program lies, whatever its environment says.
TEST(Converters, OutsideAnIntegrationDirectory)
{
	REQUIRE_SANDBOX();
	Host h;
	sandbox::put_copy(h.root, "/usr/local/bin/guest-service-converter",
	                  sandbox::built("guest-service-converter"));
	sandbox::put_copy(h.root, "/usr/local/bin/guest-exec", sandbox::built("guest-exec"));
	sandbox::Result res =
	    sandbox::run(h.root, {"/usr/local/bin/guest-service-converter", "foo"}, bridge_env);
	EXPECT_EQ(res.code(), 1);
	EXPECT_NE(res.err.find("not installed in IMAGE-ROOT/.korvane/upstart-integration/"),
	          std::string::npos)
	    << res.err;
	res = sandbox::run(h.root, {"/usr/local/bin/guest-exec", "/bin/true"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_NE(res.err.find("not installed in IMAGE-ROOT/.korvane/"), std::string::npos)
	    << res.err;
	res = h.program("guest-service-converter", "");
	EXPECT_EQ(res.code(), 1);
	res = sandbox::run_as(h.root, integration + "guest-service-converter",
	                      {"guest-service-converter"}, bridge_env);
	EXPECT_EQ(res.code(), 2);
	EXPECT_EQ(res.err, "usage: guest-service-converter service-name\n");
}

} // namespace
