// The route from a shell inside the guest to the image's front ends, with
// the project's translator as the wrapper and the route's daemon running
// in the host root: the tools reach their front ends and, through them,
// the guest's own tools again; the front end gets the caller's process as
// a direct start would give it; the caller's signals interrupt the request;
// and what the route refuses.
#include "route_root.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

// A socket file that no one listens on, which every user may connect to:
// a connection to it is refused, as to the socket of a stopped daemon.
void
bind_unix_socket(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_NE(fd, -1) << sandbox::errtext("socket");
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
	memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	EXPECT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof addr), 0) << sandbox::errtext(path);
	close(fd);
	EXPECT_EQ(chmod(path.c_str(), 0777), 0) << sandbox::errtext(path);
}

// Runs a guest shell command as a guest user, with the groups given (none
// when empty).
std::string
as_guest(const std::string &id, const std::string &script, const std::string &groups = "")
{
	return "exec setpriv --reuid=" + id + " --regid=" + id + " " +
	       (groups.empty() ? std::string("--clear-groups") : "--groups=" + groups) +
	       " sh -c '" + script + "'";
}

std::string
as_guest_nobody(const std::string &script, const std::string &groups = "")
{
	return as_guest("65534", script, groups);
}

// The guest's own tools, as the front ends run them with delegation off:
// invoke-rc.d as a script of the guest's sh, update-rc.d of its perl,
// service as itself. Each says who ran it with what.
void
put_guest_tools(const RouteRoot &r)
{
	r.put(image + "/usr/sbin/invoke-rc.d",
	      "echo \"guest invoke-rc.d as $(id -u): $*\"\nexit 5\n", 0755);
	r.put(image + "/usr/sbin/update-rc.d",
	      "print \"guest update-rc.d as $<: @ARGV\\n\"; exit 6;\n", 0755);
	r.put(image + "/usr/sbin/service",
	      "#!/bin/sh\necho \"guest service as $(id -u): $*\"\n"
	      "if [ \"$1\" = read ]; then read line; echo \"read: $line\"; fi\nexit 3\n",
	      0755);
}

// With delegation off, the front end runs the guest's tool through the
// wrapper as its caller; the translator changes root, which only root may,
// so these callers are root. Callers who are not root are shown below with
// a front end that records them.
TEST(Route, GuestToolsReachTheirFrontEndsAndTheGuestsOwnTools)
{
	REQUIRE_SANDBOX();
	RouteRoot r(false);
	put_guest_tools(r);
	r.start_daemon();
	struct Case {
		std::string script, out;
		int code;
	} cases[] = {
	    {"invoke-rc.d cron start", "guest invoke-rc.d as 0: cron start\n", 5},
	    {"update-rc.d cron defaults", "guest update-rc.d as 0: cron defaults\n", 6},
	    {"service cron status", "guest service as 0: cron status\n", 3},
	    {"service 'a  b' '' --full-restart", "guest service as 0: a  b  --full-restart\n", 3},
	    // Standard input is the caller's.
	    {"echo hello | service read", "guest service as 0: read\nread: hello\n", 3},
	    // A tool named by its absolute path is the guest's own: not routed.
	    {"/usr/sbin/service cron status", "guest service as 0: cron status\n", 3},
	};
	for (const Case &c : cases) {
		sandbox::Result res = r.guest(c.script);
		EXPECT_EQ(res.out, c.out) << c.script << "\n" << res.err;
		EXPECT_EQ(res.code(), c.code) << c.script << "\n" << res.err;
	}
}

// The recorder as the front end: what a front end started through the
// route is given.
struct RecordingRoot : RouteRoot {
	RecordingRoot() : RouteRoot(false)
	{
		sandbox::put_recorder(root, integration + "service");
		start_daemon();
	}
	std::vector<sandbox::Record> records() const
	{
		return sandbox::records(root, integration + "service");
	}
	void behave(const std::string &behaviour) const
	{
		put(integration + "service.behaviour", behaviour);
	}
};

TEST(Route, FrontEndGetsTheCallersProcess)
{
	REQUIRE_SANDBOX();
	RecordingRoot r;
	struct Case {
		std::string script;
		Args argv;
		std::string ids, groups, umask, cwd;
	} cases[] = {
	    // The guest's root arrives as root; the guest's nobody, and its
	    // groups, as the host's nobody.
	    {as_guest("0", "cd /tmp && umask 027 && FOO=\"x  y\" service a \"b c\" \"\""),
	     {"service", "a", "b c", ""},
	     "0 0 0 0",
	     "",
	     "0027",
	     image + "/tmp"},
	    {as_guest_nobody("cd /tmp && umask 077 && FOO=\"x  y\" exec service status", "4,24"),
	     {"service", "status"},
	     "65534 65534 65534 65534",
	     "65534 65534",
	     "0077",
	     image + "/tmp"},
	    {as_guest_nobody("FOO=\"x  y\" service --status-all"),
	     {"service", "--status-all"},
	     "65534 65534 65534 65534",
	     "",
	     "0022",
	     image},
	};
	for (const Case &c : cases) {
		size_t before = r.records().size();
		sandbox::Options opts;
		opts.ignored_signals = {SIGUSR1};
		sandbox::Result res = r.guest(c.script, opts);
		EXPECT_EQ(res.code(), 0) << c.script << "\n" << res.err;
		std::vector<sandbox::Record> recs = r.records();
		ASSERT_EQ(recs.size(), before + 1) << c.script << "\n" << res.err;
		sandbox::Record rec = recs.back();
		EXPECT_EQ(rec.argv, c.argv) << c.script;
		EXPECT_EQ(rec.env["FOO"], "x  y") << c.script;
		EXPECT_EQ(rec.env["PATH"], guest_path_env.substr(5)) << c.script;
		EXPECT_EQ(rec.env.count("LISTEN_FDS"), 0u) << c.script;
		char ids[64];
		snprintf(ids, sizeof ids, "%u %u %u %u", rec.ruid, rec.euid, rec.rgid, rec.egid);
		EXPECT_EQ(ids, c.ids) << c.script;
		EXPECT_EQ(rec.groups, c.groups) << c.script;
		EXPECT_EQ(rec.umask, c.umask) << c.script;
		// The caller's folder, which no path of the host's leads to: the
		// guest's root is the image in a mount namespace of its own.
		struct stat cwd;
		ASSERT_EQ(stat(sandbox::host_path(r.root, c.cwd).c_str(), &cwd), 0) << c.cwd;
		EXPECT_EQ(rec.cwd_id, std::to_string(cwd.st_dev) + ":" + std::to_string(cwd.st_ino))
		    << c.script;
		EXPECT_EQ(rec.fds, (std::vector<int>{0, 1, 2})) << c.script;
		EXPECT_EQ(rec.sig_blocked, "0000000000000000") << c.script;
		EXPECT_EQ(rec.sig_ignored, "0000000000000000") << c.script;
	}
}

TEST(Route, FrontEndsEndIsTheCallers)
{
	REQUIRE_SANDBOX();
	RecordingRoot r;
	struct Case {
		std::string behaviour;
		int code, signal;
	} cases[] = {
	    {"", 0, 0},
	    {"exit 7", 7, 0},
	    {"exit 255", 255, 0},
	    {"signal 15", -1, SIGTERM},
	    {"signal 9", -1, SIGKILL},
	};
	for (const Case &c : cases) {
		r.behave(c.behaviour);
		// The tool run by the translator itself, so that its own end is
		// what the test sees.
		sandbox::Result res =
		    translate(r.root, "/usr/local/sbin/service", {"service", "x"});
		EXPECT_EQ(r.records().back().argv, (Args{"service", "x"})) << c.behaviour;
		EXPECT_EQ(res.code(), c.code) << c.behaviour << "\n" << res.err;
		EXPECT_EQ(res.signal(), c.signal) << c.behaviour << "\n" << res.err;
	}
}

// Ended: no such process, or one that is dead and not yet reaped (an
// orphan waits for whoever adopts it).
bool
gone(pid_t pid)
{
	if (kill(pid, 0) == -1 && errno == ESRCH)
		return true;
	std::string stat = sandbox::slurp("", "/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
}

TEST(Route, CallersSignalsInterruptTheRequest)
{
	REQUIRE_SANDBOX();
	RecordingRoot r;
	r.behave("wait-file /never\n");
	struct Case {
		int sent, front_end_gets;
	} cases[] = {
	    {SIGINT, SIGINT},
	    {SIGTERM, SIGTERM},
	    {SIGHUP, SIGHUP},
	    {SIGQUIT, SIGQUIT},
	    // A caller that is killed outright hangs the request up.
	    {SIGKILL, SIGHUP},
	};
	for (const Case &c : cases) {
		size_t before = r.records().size();
		sandbox::Options opts;
		opts.pivot_root = true;
		sandbox::Child caller = sandbox::start(
		    r.root, {wrapper, image + "/usr/local/sbin/service", "service", "x"},
		    {guest_path_env}, opts);
		bool running = sandbox::wait_until(
		    caller, [&] { return r.records().size() == before + 1; }, 10000);
		ASSERT_TRUE(running) << strsignal(c.sent) << "\n" << caller.err;
		pid_t front_end = r.records().back().pid;
		kill(caller.pid, c.sent);
		sandbox::finish(caller);
		EXPECT_TRUE(WIFSIGNALED(caller.status) && WTERMSIG(caller.status) == c.sent)
		    << strsignal(c.sent) << ": status " << caller.status << "\n"
		    << caller.err;
		sandbox::Child none;
		EXPECT_TRUE(sandbox::wait_until(
		    none, [&] { return gone(front_end); }, 10000))
		    << strsignal(c.sent) << ": the front end still runs";
		EXPECT_FALSE(r.records().back().finished) << strsignal(c.sent);
	}
}

// The front end may have started programs of its own (the host's tool,
// a converter): a signal passed on reaches its whole process group, not
// the front end alone. A shell stands in for the front end here, waiting
// on a program it started in the background.
TEST(Route, CallersSignalReachesTheFrontEndsWholeGroup)
{
	REQUIRE_SANDBOX();
	RouteRoot r(false);
	sandbox::put_copy(r.root, integration + "service", "/bin/sh");
	r.start_daemon();
	sandbox::Options opts;
	opts.pivot_root = true;
	sandbox::Child caller = sandbox::start(
	    r.root,
	    {wrapper, image + "/usr/local/sbin/service", "service", "-c",
	     "sleep 1000 & echo $! >/tmp/started.new && mv /tmp/started.new /tmp/started; wait"},
	    {guest_path_env}, opts);
	ASSERT_TRUE(sandbox::wait_until(
	    caller, [&] { return sandbox::exists(r.root, "/tmp/started"); }, 10000))
	    << caller.err;
	pid_t background = std::stoi(sandbox::slurp(r.root, "/tmp/started"));
	kill(caller.pid, SIGTERM);
	sandbox::finish(caller);
	EXPECT_TRUE(WIFSIGNALED(caller.status) && WTERMSIG(caller.status) == SIGTERM)
	    << "status " << caller.status << "\n"
	    << caller.err;
	sandbox::Child none;
	EXPECT_TRUE(sandbox::wait_until(
	    none, [&] { return gone(background); }, 10000))
	    << "the front end's background program still runs";
	kill(background, SIGKILL);
}

TEST(Route, Refusals)
{
	REQUIRE_SANDBOX();
	RecordingRoot r;
	std::string integration_dir = integration.substr(0, integration.size() - 1);
	struct Case {
		std::string what;
		std::function<void()> shape, undo;
		std::string script, err;
		int code;
	} cases[] = {
	    {"an integration directory writable by its group",
	     [&] { chmod(sandbox::host_path(r.root, integration_dir).c_str(), 0775); },
	     [&] { chmod(sandbox::host_path(r.root, integration_dir).c_str(), 0755); }, "service x",
	     "svcbridge-routed: not starting " + integration + "service: " + integration_dir +
	         " is writable by its group\n",
	     1},
	    {"a front end that is a link",
	     [&] {
		     rename(sandbox::host_path(r.root, integration + "service").c_str(),
		            sandbox::host_path(r.root, integration + "real").c_str());
		     sandbox::put_link(r.root, integration + "service", "real");
	     },
	     [&] {
		     sandbox::remove_path(r.root, integration + "service");
		     rename(sandbox::host_path(r.root, integration + "real").c_str(),
		            sandbox::host_path(r.root, integration + "service").c_str());
	     },
	     "service x",
	     "svcbridge-routed: not starting " + integration + "service: " + integration +
	         "service is not a regular file\n",
	     1},
	    // Passed the walk, but cannot be executed: the shells' 126.
	    {"a front end without execute permission",
	     [&] { chmod(sandbox::host_path(r.root, integration + "service").c_str(), 0644); },
	     [&] { chmod(sandbox::host_path(r.root, integration + "service").c_str(), 0755); },
	     "service x",
	     "svcbridge-routed: cannot start the front end of service: Permission denied\n", 126},
	    {"a tool whose front end is not installed", [] {}, [] {}, "invoke-rc.d x start",
	     "svcbridge-routed: not starting " + integration + "invoke-rc.d: " + integration +
	         "invoke-rc.d cannot be examined: No such file or directory\n",
	     1},
	    {"another name for the guest-side program",
	     [&] {
		     sandbox::put_link(r.root, image + "/usr/local/sbin/initctl",
		                       "../../../.korvane/svcbridge-route");
	     },
	     [] {}, "initctl list",
	     "usage: svcbridge-route is run as invoke-rc.d, update-rc.d or service, from a link "
	     "of that name on the guest's search path\n",
	     2},
	};
	sandbox::remove_path(r.root, integration + "invoke-rc.d");
	for (const Case &c : cases) {
		size_t before = r.records().size();
		c.shape();
		sandbox::Result res = r.guest(c.script);
		c.undo();
		EXPECT_EQ(res.err, c.err) << c.what;
		EXPECT_EQ(res.code(), c.code) << c.what;
		EXPECT_EQ(r.records().size(), before) << c.what << ": the front end ran";
	}

	// No daemon: the tool says where it looked and gives the command that
	// starts the route, with the image's name from its record as typed.
	// Without a record that holds a name (an image installed before there
	// was one), it names the administrator's command instead.
	kill(r.daemon.pid, SIGTERM);
	sandbox::finish(r.daemon);
	r.daemon.pid = -1;
	const std::string unreached = "service: cannot reach the host's service route at "
	                              "/.korvane/route.sock for service (on the host: ";
	const std::string by_admin = "korvane-image install NAME --enable, NAME being this "
	                             "image's folder in /opt/korvane/images)";
	const struct {
		const char *record; // nullptr: none
		std::string fix;
	} records[] = {
	    {"debian-8\n", "systemctl enable --now svcbridge-routed@debian-8.socket)"},
	    {"other-image\n", "systemctl enable --now svcbridge-routed@other-image.socket)"},
	    {nullptr, by_admin},
	    {"", by_admin},
	    {"debian-8", by_admin},
	    {"deb/ian\n", by_admin},
	    {"debian-8\x1b[2J\n", by_admin},
	};
	for (const auto &c : records) {
		const std::string record = image + "/.korvane/image-name";
		unlink(sandbox::host_path(r.root, record).c_str());
		if (c.record != nullptr)
			r.put(record, c.record);
		for (const std::string socket : {"absent", "refusing"}) {
			const std::string sock =
			    sandbox::host_path(r.root, image + "/.korvane/route.sock");
			unlink(sock.c_str());
			if (socket == "refusing")
				bind_unix_socket(sock);
			sandbox::Result res = r.guest("service x");
			EXPECT_EQ(res.code(), 1) << socket;
			const char *why =
			    socket == "absent" ? "No such file or directory" : "Connection refused";
			EXPECT_EQ(res.err, unreached + c.fix + ": " + why + "\n")
			    << (c.record ? c.record : "no record") << ", " << socket;
		}
	}
}

// The installer puts the route's links into the guest's /usr/local/sbin
// and takes them out again, and never touches a file of that name that is
// not its link.
TEST(Route, InstallerLaysAndRemovesTheLinks)
{
	REQUIRE_SANDBOX();
	std::string root = sandbox::make_root();
	const std::string installer = "/opt/t/install-guest-frontends", img = "/srv/img";
	sandbox::put_copy(root, installer, KORVANE_SOURCE_DIR "/tools/install-guest-frontends");
	for (const char *program :
	     {"svcbridge-invoke", "svcbridge-update", "svcbridge-service",
	      "guest-service-converter", "upstart-service-converter", "systemd-service-converter",
	      "guest-service-cleaner", "upstart-service-cleaner", "systemd-service-cleaner",
	      "guest-exec", "app-launcher-convert", "svcbridge-route"})
		sandbox::put_copy(root, std::string("/opt/t/bin/") + program,
		                  sandbox::built(program));
	sandbox::make_dirs(root, img + "/usr/local/sbin");
	auto install = [&](const Args &options) {
		Args argv = {"/bin/bash", installer};
		argv.insert(argv.end(), options.begin(), options.end());
		argv.push_back(img);
		return sandbox::run(root, argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
	};
	auto link_of = [&](const std::string &tool) {
		char target[256] = "";
		ssize_t n =
		    readlink(sandbox::host_path(root, img + "/usr/local/sbin/" + tool).c_str(),
		             target, sizeof target - 1);
		return n > 0 ? std::string(target, (size_t)n) : std::string();
	};

	for (int run = 0; run < 2; run++) { // a second install changes nothing
		sandbox::Result res = install({"--from", "/opt/t/bin"});
		ASSERT_EQ(res.code(), 0) << res.err;
		for (const std::string &tool : tools)
			EXPECT_EQ(link_of(tool), "../../../.korvane/svcbridge-route") << tool;
		EXPECT_TRUE(sandbox::exists(root, img + "/.korvane/svcbridge-route"));
		EXPECT_EQ(sandbox::slurp(root, img + "/.korvane/image-name"), "img\n");
	}

	// A tool of the guest administrator's own is left alone, and said so.
	sandbox::remove_path(root, img + "/usr/local/sbin/service");
	sandbox::put_file(root, img + "/usr/local/sbin/service", "#!/bin/sh\n", 0755);
	sandbox::Result res = install({"--from", "/opt/t/bin"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_NE(res.err.find(img +
	                       "/usr/local/sbin/service is there and is not the route's link; "
	                       "it is left as it is"),
	          std::string::npos)
	    << res.err;
	EXPECT_EQ(sandbox::slurp(root, img + "/usr/local/sbin/service"), "#!/bin/sh\n");

	res = install({"--remove"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(link_of("invoke-rc.d"), "");
	EXPECT_EQ(link_of("update-rc.d"), "");
	EXPECT_FALSE(sandbox::exists(root, img + "/.korvane"));
	EXPECT_EQ(sandbox::slurp(root, img + "/usr/local/sbin/service"), "#!/bin/sh\n");
}

} // namespace
