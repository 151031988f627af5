// The front ends with delegation off: their names, where they find the
// image, the guest configuration switch, and the guest's own tool run
// through the translator wrapper.
#include "bridge_root.h"

#include <csignal>
#include <string>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string helpers = "upstart-integration/upstart_helpers.cpp";
const std::string wrapper = "/opt/korvane/bin/hxr_wrapper";

std::string
sources_of(const std::string &tool)
{
	return "upstart-integration/" + tool + ".cpp";
}

std::string
base_name(const std::string &path)
{
	return path.substr(path.rfind('/') + 1);
}

TEST(FrontEnds, NameMustHoldTheToolName)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	struct Case {
		std::string tool, argv0;
		bool accepted;
		std::string guest_tool;
	} cases[] = {
	    {"service", "service", true, guest_service},
	    {"service", "/usr/sbin/service", true, guest_service},
	    {"service", "servicemanager", true, guest_service},
	    {"invoke-rc.d", "/usr/sbin/invoke-rc.d", true, guest_sh},
	    {"invoke-rc.d", "my-invoke-rc.d.real", true, guest_sh},
	    {"update-rc.d", "update-rc.d", true, guest_perl},
	    {"service", "servic", false, guest_service},
	    {"service", "/usr/sbin/Service", false, guest_service},
	    {"invoke-rc.d", "/usr/sbin/invoke-rc", false, guest_sh},
	    {"invoke-rc.d", "service", false, guest_sh},
	    {"update-rc.d", "update-rc-d", false, guest_perl},
	};
	for (const Case &c : cases) {
		size_t before = r.records(c.guest_tool).size();
		sandbox::Result res = r.run(c.tool, {"foo", "status"}, {}, c.argv0);
		size_t runs = r.records(c.guest_tool).size() - before;
		if (c.accepted) {
			EXPECT_EQ(res.code(), 0) << c.argv0 << "\n" << res.err;
			EXPECT_EQ(runs, 1u) << c.argv0;
			continue;
		}
		std::string expr = "strstr( argv[0], \"" + c.tool + "\")";
		EXPECT_EQ(res.signal(), SIGABRT) << c.argv0;
		EXPECT_EQ(res.err,
		          failed_check(base_name(c.argv0), sources_of(c.tool),
		                       "check(" + expr + ");", "int main(int, char**)", expr))
		    << c.argv0;
		EXPECT_EQ(runs, 0u) << c.argv0;
	}
}

TEST(FrontEnds, ImageRootIsFoundFromTheExecutablesLocation)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	sandbox::put_recorder(r.root, wrapper);
	const std::string service = sandbox::built("svcbridge-service");
	struct Case {
		std::string at, link; // where the front end lies, and a link to it run instead
		std::string guest_executable; // as the wrapper is given it; empty: aborts
		std::string source_text, expression;
		int nth;
	} cases[] = {
	    {integration + "service", "", "/srv/img//usr/sbin/service", "", "", 0},
	    {"/.korvane/upstart-integration/service", "", "//usr/sbin/service", "", "", 0},
	    {"/srv/other/.korvane/upstart-integration/any-name", "/usr/local/bin/service",
	     "/srv/other//usr/sbin/service", "", "", 0},
	    {"/usr/local/bin/service", "", "",
	     "check(0 == strcmp( last_slash, \"/upstart-integration\"));",
	     "0 == strcmp( last_slash, \"/upstart-integration\")", 1},
	    {"/opt/x/upstart-integration/service", "", "",
	     "check(0 == strcmp( last_slash, \"/.korvane\"));",
	     "0 == strcmp( last_slash, \"/.korvane\")", 1},
	    {"/upstart-integration/service", "", "", "check(NULL != last_slash);",
	     "__null != last_slash", 3},
	};
	for (const Case &c : cases) {
		sandbox::put_copy(r.root, c.at, service);
		if (!c.link.empty())
			sandbox::put_link(r.root, c.link, c.at);
		std::string run = c.link.empty() ? c.at : c.link;
		// A wrong place is found before the configuration file is read.
		if (c.guest_executable.empty() && r.exists("/etc/korvane-guest.conf"))
			r.remove("/etc/korvane-guest.conf");
		else
			r.put("/etc/korvane-guest.conf", switch_off);

		size_t before = r.records(wrapper).size();
		sandbox::Result res = sandbox::run_as(r.root, run, {"service", "x"}, {});
		std::vector<sandbox::Record> recs = r.records(wrapper);
		if (c.guest_executable.empty()) {
			EXPECT_EQ(res.signal(), SIGABRT) << c.at;
			EXPECT_EQ(res.err,
			          failed_check("service", helpers, c.source_text,
			                       "void find_out_path_prefix()", c.expression, c.nth))
			    << c.at;
			EXPECT_EQ(recs.size(), before) << c.at;
			continue;
		}
		EXPECT_EQ(res.code(), 0) << c.at << "\n" << res.err;
		ASSERT_EQ(recs.size(), before + 1) << c.at;
		EXPECT_EQ(recs.back().argv, Args({wrapper, c.guest_executable, "service", "x"}));
	}
}

TEST(FrontEnds, ExecutablePathTooLongIsAnError)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	// Reached through a link, the real path is longer than a path may be.
	std::string half = deep_dir(2100);
	std::string frontend =
	    half.substr(5) + ".korvane/upstart-integration/service"; // below the link
	ASSERT_TRUE(put_deep_file(r.root, half + frontend,
	                          sandbox::slurp("", sandbox::built("svcbridge-service")), 0755));
	ASSERT_TRUE(put_deep_link(r.root, "/l", half.substr(0, half.size() - 1)));
	sandbox::Result res = sandbox::run_as(r.root, "/l/" + frontend, {"service"}, {});
	EXPECT_EQ(res.code(), 1);
	// Last: a sanitizer runtime may have warned about the same path first.
	const std::string message = "service: Failed to read /proc/self/exe: File name too long\n";
	ASSERT_GE(res.err.size(), message.size()) << res.err;
	EXPECT_EQ(res.err.substr(res.err.size() - message.size()), message);
}

// The switch as the front end reads it from the file; the byte rules
// themselves are covered by the unit tests.
TEST(FrontEnds, DelegationSwitchFromTheConfigurationFile)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	const std::string key = "DELEGATE_RC_SCRIPTS_AUTOMATICALLY";
	// Nothing failed but the search, so no stale system error text follows.
	const std::string no_key =
	    "service: Failed to verify whether autoforwarding of Upstart services is enabled: "
	    "/etc/korvane-guest.conf has no DELEGATE_RC_SCRIPTS_AUTOMATICALLY before its end or "
	    "a zero byte\n";
	std::string page_on = std::string(4096 - key.size() - 2, '#') + key + "=Y";
	std::string page_off = std::string(4096 - key.size() - 1, '#') + key + "=";
	enum Road { OFF, ON, FAILS };
	struct Case {
		const char *name;
		std::string conf;
		Road road;
		std::string err; // with FAILS: the whole of stderr
	} cases[] = {
	    {"on", switch_on, ON, ""},
	    {"off", switch_off, OFF, ""},
	    {"commented out", "# " + key + "=Y\n", ON, ""},
	    {"a page ending in the value", page_on, ON, ""},
	    {"a page ending before the value", page_off, OFF, ""},
	    {"empty file", "", FAILS, no_key},
	    {"no key", "OTHER=Y\n", FAILS, no_key},
	    {"zero byte before the key", std::string("A=1\n\0", 5) + switch_on, FAILS, no_key},
	    {"missing file", "", FAILS,
	     "service: Failed to open file /etc/korvane-guest.conf: No such file or directory\n"},
	};
	ASSERT_EQ(page_on.size(), 4096u);
	ASSERT_EQ(page_off.size(), 4096u);
	for (const Case &c : cases) {
		if (std::string(c.name) == "missing file")
			r.remove("/etc/korvane-guest.conf");
		else
			r.put("/etc/korvane-guest.conf", c.conf);
		size_t guest = r.records(guest_service).size(),
		       host = r.records(host_service).size();
		sandbox::Result res = r.run("service", {});
		size_t guest_runs = r.records(guest_service).size() - guest;
		size_t host_runs = r.records(host_service).size() - host;
		if (c.road == FAILS) {
			EXPECT_EQ(res.code(), 1) << c.name;
			EXPECT_EQ(res.err, c.err) << c.name;
			EXPECT_EQ(guest_runs + host_runs, 0u) << c.name;
			continue;
		}
		EXPECT_EQ(res.code(), 0) << c.name << "\n" << res.err;
		EXPECT_EQ(guest_runs, c.road == OFF ? 1u : 0u) << c.name;
		EXPECT_EQ(host_runs, c.road == ON ? 1u : 0u) << c.name;
	}
}

TEST(FrontEnds, WrapperCommandLine)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	sandbox::put_recorder(r.root, wrapper);
	struct Case {
		std::string tool, argv0;
		Args args, expected;
	} cases[] = {
	    {"invoke-rc.d", "", {}, {"/srv/img//bin/sh", "sh", "/usr/sbin/invoke-rc.d"}},
	    {"invoke-rc.d",
	     "/usr/sbin/invoke-rc.d",
	     {"ssh", "restart"},
	     {"/srv/img//bin/sh", "sh", "/usr/sbin/invoke-rc.d", "ssh", "restart"}},
	    {"update-rc.d", "", {}, {"/srv/img//usr/bin/perl", "perl", "/usr/sbin/update-rc.d"}},
	    {"update-rc.d",
	     "",
	     {"-f", "foo", "remove"},
	     {"/srv/img//usr/bin/perl", "perl", "/usr/sbin/update-rc.d", "-f", "foo", "remove"}},
	    {"service", "", {}, {"/srv/img//usr/sbin/service", "service"}},
	    {"service",
	     "/usr/sbin/service",
	     {"foo", "", "two words"},
	     {"/srv/img//usr/sbin/service", "/usr/sbin/service", "foo", "", "two words"}},
	    {"initctl",
	     "",
	     {"start", "foo"},
	     {"/srv/img//sbin/initctl", "initctl", "start", "foo"}},
	};
	for (const Case &c : cases) {
		sandbox::Result res = r.run(c.tool, c.args, {}, c.argv0);
		EXPECT_EQ(res.code(), 0) << res.err;
		Args expected = {wrapper};
		expected.insert(expected.end(), c.expected.begin(), c.expected.end());
		ASSERT_FALSE(r.records(wrapper).empty());
		EXPECT_EQ(r.records(wrapper).back().argv, expected);
	}
}

TEST(FrontEnds, WrapperVectorBound)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	sandbox::put_recorder(r.root, wrapper);
	// The wrapper's vector holds 256 entries with its terminator: its own
	// path, the executable and at most 253 entries of the guest's argv.
	Args fits(252, "a");
	sandbox::Result res = r.run("service", fits);
	EXPECT_EQ(res.code(), 0) << res.err;
	ASSERT_EQ(r.records(wrapper).size(), 1u);
	EXPECT_EQ(r.records(wrapper).back().argv.size(), 255u);

	Args too_many(253, "a");
	res = r.run("service", too_many);
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, "service: Failed to invoke guest service: Argument list too long\n");
	EXPECT_EQ(r.records(wrapper).size(), 1u);

	// The interpreted tools get two entries of their own.
	res = r.run("invoke-rc.d", Args(252, "a"));
	EXPECT_EQ(res.err,
	          "invoke-rc.d: Failed to invoke guest invoke-rc.d: Argument list too long\n");
}

TEST(FrontEnds, GuestToolEndPassesUp)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	struct Case {
		std::string tool, guest_tool, behaviour;
		int code;
		std::string err; // the whole of stderr
	} cases[] = {
	    {"service", guest_service, "exit 0", 0, ""},
	    {"service", guest_service, "exit 3", 3, ""},
	    {"invoke-rc.d", guest_sh, "exit 3", 3, ""},
	    {"update-rc.d", guest_perl, "exit 255", 255, ""},
	    {"initctl", guest_initctl, "exit 3", 3, ""},
	    {"service", guest_service, "signal 9", 1,
	     "service: Guest service terminated abnormally: Killed\n"},
	    {"update-rc.d", guest_perl, "signal 15", 1,
	     "update-rc.d: Guest update-rc.d terminated abnormally: Terminated\n"},
	    {"initctl", guest_initctl, "signal 9", 1,
	     "initctl: Guest initctl terminated abnormally: Killed\n"},
	};
	for (const Case &c : cases) {
		r.put(c.guest_tool + ".behaviour", c.behaviour);
		sandbox::Result res = r.run(c.tool, {"foo", "start"});
		EXPECT_EQ(res.code(), c.code) << c.tool << " " << c.behaviour;
		EXPECT_EQ(res.err, c.err) << c.tool << " " << c.behaviour;
		r.put(c.guest_tool + ".behaviour", "");
	}
}

TEST(FrontEnds, MissingWrapper)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	r.remove(wrapper);
	sandbox::Result res = r.run("invoke-rc.d", {"ssh", "restart"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err,
	          "invoke-rc.d: Failed to invoke guest invoke-rc.d: No such file or directory\n");
}

// Where korvane-image diverted the guest's own tools to the route, the
// route's link stands at each tool's Debian path and the guest's dpkg put
// the tool itself at that path with ".distrib": that is what the front end
// runs, or the request would go round through the route again. A tool
// whose every way leads to the route is refused, not run.
TEST(FrontEnds, DivertedGuestToolIsRunFromWhereDpkgPutIt)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	sandbox::put_recorder(r.root, wrapper);
	const std::string route = "/.korvane/svcbridge-route";
	r.put(image + route, "the route's program", 0755);
	for (const char *tool : {"invoke-rc.d", "update-rc.d", "service"}) {
		if (r.exists(image + "/usr/sbin/" + tool))
			r.remove(image + "/usr/sbin/" + tool);
		sandbox::put_link(r.root, image + "/usr/sbin/" + tool, "../.." + route);
		r.put(image + "/usr/sbin/" + tool + ".distrib", "the guest's own", 0755);
	}
	struct Case {
		std::string tool;
		Args args, expected;
	} cases[] = {
	    {"invoke-rc.d",
	     {"ssh", "restart"},
	     {"/srv/img//bin/sh", "sh", "/usr/sbin/invoke-rc.d.distrib", "ssh", "restart"}},
	    {"update-rc.d",
	     {"foo", "defaults"},
	     {"/srv/img//usr/bin/perl", "perl", "/usr/sbin/update-rc.d.distrib", "foo",
	      "defaults"}},
	    {"service",
	     {"foo", "status"},
	     {"/srv/img//usr/sbin/service.distrib", "service", "foo", "status"}},
	};
	for (const Case &c : cases) {
		sandbox::Result res = r.run(c.tool, c.args);
		EXPECT_EQ(res.code(), 0) << res.err;
		Args expected = {wrapper};
		expected.insert(expected.end(), c.expected.begin(), c.expected.end());
		ASSERT_FALSE(r.records(wrapper).empty());
		EXPECT_EQ(r.records(wrapper).back().argv, expected);
	}

	// No guest's own file beside the route's link (its package gone), or
	// one that leads to the route too: the route would call itself.
	const std::string refused =
	    "service: Failed to invoke guest service: /usr/sbin/service%s leads to the route, and "
	    "the guest's own service is not at /usr/sbin/service.distrib (its package, installed "
	    "again in the guest, puts it there)\n";
	auto refusal = [&](const std::string &which) {
		std::string text = refused;
		return text.replace(text.find("%s"), 2, which);
	};
	size_t runs = r.records(wrapper).size();
	r.remove(image + "/usr/sbin/service.distrib");
	sandbox::Result res = r.run("service", {"foo", "status"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, refusal(""));
	sandbox::put_link(r.root, image + "/usr/sbin/service.distrib", route);
	res = r.run("service", {"foo", "status"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, refusal(".distrib"));
	EXPECT_EQ(r.records(wrapper).size(), runs);
}

// The guest's tool gets the caller's environment, but for what would steer
// the host's dynamic loader and C library in the translator wrapper, a
// host program started outside the image.
TEST(FrontEnds, EnvironmentSeenByTheGuestTool)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	sandbox::Result res =
	    r.run("service", {"foo", "status"}, {}, "",
	          {"PATH=/bin", "KORVANE_IMAGE_NAME=other", "CALLER=kept", "LD_PRELOAD=/tmp/x.so",
	           "LD_LIBRARY_PATH=/tmp", "LD_AUDIT=/tmp/a.so", "GCONV_PATH=/tmp",
	           "GLIBC_TUNABLES=glibc.malloc.check=3", "LOCPATH=/tmp", "LANG=C"});
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> recs = r.records(guest_service);
	ASSERT_EQ(recs.size(), 1u);
	const sandbox::Record &g = recs[0];
	EXPECT_EQ(g.argv, Args({"service", "foo", "status"}));
	EXPECT_EQ(g.env, (std::map<std::string, std::string>{
	                     {"PATH", "/bin"},
	                     {"CALLER", "kept"},
	                     {"LANG", "C"},
	                     {"KORVANE_GUEST_CONFFILE", "/etc/korvane-guest.conf"},
	                     {"KORVANE_GUEST_WRAP_MARKER", wrap_marker},
	                     {"KORVANE_IMAGE_NAME", "debian-8"}}));
	// Exported in this order; a value the caller had is replaced in place.
	auto at = [&](const std::string &name) {
		return std::find(g.env_order.begin(), g.env_order.end(), name) -
		       g.env_order.begin();
	};
	EXPECT_LT(at("KORVANE_GUEST_CONFFILE"), at("KORVANE_GUEST_WRAP_MARKER"));
	EXPECT_EQ(g.fds, std::vector<int>({0, 1, 2}));
}

TEST(FrontEnds, SystemctlKindHasNoGuestTool)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	sandbox::Result res = r.run("systemctl", {"start", "foo"});
	EXPECT_EQ(res.signal(), SIGABRT);
	EXPECT_EQ(res.err, failed_check("systemctl", helpers, "check(has_guest_tool);",
	                                "int process_upstart_request(req_t, int, char**)",
	                                "has_guest_tool"));

	// The configuration file is read before that.
	r.remove("/etc/korvane-guest.conf");
	res = r.run("systemctl", {"start", "foo"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, "systemctl: Failed to open file /etc/korvane-guest.conf: No such file "
	                   "or directory\n");
}

TEST(FrontEnds, FailedWaitIsNoSuccess)
{
	REQUIRE_SANDBOX();
	BridgeRoot r;
	// A caller that ignores SIGCHLD leaves no child to wait for.
	sandbox::Options o;
	o.ignored_signals = {SIGCHLD};
	sandbox::Result res = r.run("service", {"foo", "status"}, o);
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, "service: Failed to wait for guest service: No child processes\n");
	EXPECT_EQ(r.records(guest_service).size(), 1u);
}

TEST(FrontEnds, SetUserIdInstallRunsTheGuestToolAsTheCaller)
{
	REQUIRE_SANDBOX();
#ifdef KORVANE_SANITIZED
	GTEST_SKIP() << "the sanitizer runtimes do not start in a set-user-ID process";
#endif
	BridgeRoot r;
	sandbox::put_copy(r.root, integration + "service", sandbox::built("svcbridge-service"),
	                  06755);
	const sandbox::Options nobody = as_nobody();
	sandbox::Result res = r.run("service", {"foo", "status"}, nobody);
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> recs = r.records(guest_service);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].ruid, 65534u);
	EXPECT_EQ(recs[0].euid, 65534u);
	EXPECT_EQ(recs[0].rgid, 65534u);
	EXPECT_EQ(recs[0].egid, 65534u);
	// No saved ID of root's that the guest's side could take back.
	EXPECT_EQ(recs[0].uids, "65534\t65534\t65534\t65534");
	EXPECT_EQ(recs[0].gids, "65534\t65534\t65534\t65534");
}

} // namespace
