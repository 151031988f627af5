// The front ends with delegation on: the ownership check of each init
// system, the verdicts, the converters and cleaners, the identity they run
// with, and the hand-over to the host's tool.
#include "bridge_root.h"

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace
{

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

const std::string helpers = "upstart-integration/upstart_helpers.cpp";
const std::string conffile = "/etc/korvane-guest.conf";
const std::string host_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string
host_only(const std::string &program, const std::string &name)
{
	return program + ": You are trying to invoke service *" + name +
	       "* of the host system from the guest one.\nThis action is prohibited; please "
	       "refer to the user guide for more details.\n";
}

std::string
both_sides(const std::string &program, const std::string &name)
{
	return program + ": The service *" + name +
	       "* exists both in host and guest systems.\nThis configuration is not supported; "
	       "please refer to the user guide for more details.\n";
}

// The programs whose runs the tests follow, and how often each has run.
const std::vector<std::string> followed = {integration + "guest-service-converter",
                                           integration + "guest-service-cleaner",
                                           integration + "upstart-service-converter",
                                           integration + "upstart-service-cleaner",
                                           integration + "systemd-service-converter",
                                           integration + "systemd-service-cleaner",
                                           guest_perl,
                                           host_invoke,
                                           host_update,
                                           host_service,
                                           host_initctl,
                                           host_systemctl};

struct Runs {
	const BridgeRoot &r;
	std::map<std::string, size_t> before;

	explicit Runs(const BridgeRoot &root) : r(root)
	{
		for (const std::string &p : followed)
			before[p] = r.records(p).size();
	}
	// The followed programs that ran since, by their base names; one that
	// ran twice is named twice.
	Args since() const
	{
		Args ran;
		for (const std::string &p : followed)
			for (size_t n = before.at(p); n < r.records(p).size(); n++)
				ran.push_back(p.substr(p.rfind('/') + 1));
		return ran;
	}
};

// What every host-side program started for a request finds, whatever the
// caller's (the tests' callers have a PATH of their own): the host's
// search path and the three exported variables.
const Env host_env = {{"PATH", host_path},
                      {"KORVANE_GUEST_CONFFILE", conffile},
                      {"KORVANE_GUEST_WRAP_MARKER", wrap_marker},
                      {"KORVANE_IMAGE_NAME", "debian-8"}};

// The facts of one init system as the front end reads them from the
// files, seen from outside: which times it compares, where the marker
// counts, and which converter runs. (The decision on the facts and the
// road's order are tried row by row in memory, in ownership_test and
// delegated_road_test.) The verdict shows where the definition was found
// to live: a warning for a definition of the host's own beside the
// guest's.
TEST(Delegation, FactsReadFromTheFiles)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	enum Conf { BOTH, GUEST };
	enum Host { WRAPPED, WRAPPED_SET_BACK, EMPTY, MARKER_AFTER_ZERO };
	struct Row {
		const char *name;
		Host host; // the guest has a definition in every row
		int guest_mtime_after_host_ctime;
		bool conversion;
		Conf conf;
	} rows[] = {
	    {"wrapper, guest changed in the same second", WRAPPED, 0, false, GUEST},
	    {"wrapper, guest changed later", WRAPPED, 1, true, GUEST},
	    // Setting the modification time back is a status change: the
	    // wrapper counts from then, not from the time it was set to.
	    {"wrapper set back, guest changed before it was", WRAPPED_SET_BACK, -5, false, GUEST},
	    {"empty host file is the host's own", EMPTY, 1, false, BOTH},
	    {"marker after a zero byte does not count", MARKER_AFTER_ZERO, 1, false, BOTH},
	};
	struct System {
		const char *name, *converter;
		std::string (*path)(const std::string &service);
		bool unit; // named by the service name up to its first dot
	} systems[] = {
	    {"upstart", "upstart-service-converter",
	     [](const std::string &s) { return "/etc/init/" + s + ".conf"; }, false},
	    {"sysv", "guest-service-converter",
	     [](const std::string &s) { return "/etc/init.d/" + s; }, false},
	    {"systemd", "systemd-service-converter",
	     [](const std::string &s) { return "/lib/systemd/system/" + s + ".service"; }, true},
	};
	int n = 0;
	for (const System &sys : systems) {
		for (const Row &row : rows) {
			std::string service = "svc" + std::to_string(++n);
			std::string what = std::string(sys.name) + ": " + row.name;
			// The systemd unit is named by the service name up to its first dot.
			std::string unit = service;
			if (sys.unit)
				service += ".sh";
			std::string host = sys.path(unit), guest = image + host;
			const std::string body = "#!/bin/sh\n";
			switch (row.host) {
			case WRAPPED:
				r.put(host, body + "# " + wrap_marker + "\n");
				break;
			case WRAPPED_SET_BACK:
				r.put(host, body + "# " + wrap_marker + "\n");
				r.set_mtime(host, r.status(host).st_ctime - 100);
				break;
			case EMPTY:
				r.put(host, "");
				break;
			case MARKER_AFTER_ZERO:
				r.put(host, body + std::string("\0", 1) + wrap_marker + "\n");
				break;
			}
			r.put(guest, body);
			r.set_mtime(guest,
			            r.status(host).st_ctime + row.guest_mtime_after_host_ctime);

			Runs runs(r);
			sandbox::Result res = r.run("service", {service, "start"});
			Args ran = runs.since();
			EXPECT_EQ(res.err, row.conf == BOTH ? both_sides("service", service) : "")
			    << what;
			EXPECT_EQ(res.code(), 0) << what;
			Args expected;
			if (row.conversion)
				expected.push_back(sys.converter);
			expected.push_back("service");
			EXPECT_EQ(ran, expected) << what;
		}
	}
}

TEST(Delegation, ServiceNameByTheVerbTables)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	// A guest-only SysV service foo: a check of foo asks for its converter.
	r.put(image + "/etc/init.d/foo", "#!/bin/sh\n");
	r.put(image + "/etc/foo", "#!/bin/sh\n"); // what ../foo would name
	r.put(image + "/etc/init/up.conf", "exec /bin/true\n");
	r.put(image + "/etc/init.d/up", "#!/bin/sh\n");
	r.put(image + "/lib/systemd/system/unit.service", "[Service]\n");
	struct Case {
		std::string tool, argv0;
		Args args, ran;
		int code;
		std::string host; // the host tool forwarded to, if any
	} cases[] = {
	    {"invoke-rc.d", "", {"foo", "force-reload"}, {"invoke-rc.d"}, 0, host_invoke},
	    {"invoke-rc.d",
	     "",
	     {"foo", "restart"},
	     {"guest-service-converter", "invoke-rc.d"},
	     0,
	     host_invoke},
	    {"initctl", "", {"start"}, {"initctl"}, 0, host_initctl},
	    // Upstart only: the SysV converter that is due does not run.
	    {"initctl",
	     "",
	     {"start", "up"},
	     {"upstart-service-converter", "initctl"},
	     0,
	     host_initctl},
	    {"update-rc.d",
	     "",
	     {"foo", "start", "20", "2", "3", "4", "5", ".", "stop", "20", "0", "1", "6", "."},
	     {"guest-service-converter", "perl"},
	     0,
	     ""},
	    {"update-rc.d",
	     "",
	     {"-f", "foo", "remove"},
	     {"guest-service-converter", "perl"},
	     0,
	     ""},
	    {"update-rc.d", "", {"foo", "bogus"}, {"perl", "update-rc.d"}, 0, host_update},
	    {"service", "/usr/sbin/service", {"stop", "stop"}, {"service"}, 0, host_service},
	    {"service", "", {"../foo", "start"}, {"service"}, 0, host_service},
	    {"systemctl",
	     "",
	     {"try-restart", "unit.service"},
	     {"systemd-service-converter", "systemctl"},
	     0,
	     host_systemctl},
	};
	for (const Case &c : cases) {
		Runs runs(r);
		std::string argv0 = c.argv0.empty() ? c.tool : c.argv0;
		sandbox::Result res = r.run(c.tool, c.args, {}, argv0);
		std::string what = c.tool;
		for (const std::string &a : c.args)
			what += " " + a;
		EXPECT_EQ(res.code(), c.code) << what << "\n" << res.err;
		EXPECT_EQ(res.err, "") << what;
		EXPECT_EQ(runs.since(), c.ran) << what;
		if (c.host.empty())
			continue;
		// The host's tool gets the request as the front end got it.
		Args argv = {argv0};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		ASSERT_FALSE(r.records(c.host).empty()) << what;
		sandbox::Record host = r.records(c.host).back();
		EXPECT_EQ(host.argv, argv) << what;
		EXPECT_EQ(host.env, host_env) << what;
		EXPECT_EQ(host.fds, std::vector<int>({0, 1, 2})) << what;
	}
}

TEST(Delegation, ConverterRunsWithTheServiceName)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put(image + "/etc/init.d/foo.sh", "#!/bin/sh\n");
	r.put(image + "/etc/init/foo.sh.conf", "exec /bin/true\n");
	r.put(image + "/lib/systemd/system/foo.service", "[Service]\n");
	// They write to the log, which is not kept open for anything else.
	r.put(integration + "upstart-service-converter",
	      "#!/bin/sh\necho \"${0##*/} $*\" >>/order\nls /proc/self/fd\n", 0755);
	sandbox::Result res = r.run("service", {"foo.sh", "start"});
	EXPECT_EQ(res.code(), 0) << res.err;
	for (std::string name : {"guest-service-converter", "systemd-service-converter"}) {
		std::vector<sandbox::Record> recs = r.records(integration + name);
		ASSERT_EQ(recs.size(), 1u) << name;
		EXPECT_EQ(recs[0].argv, Args({name, "foo.sh"}));
		EXPECT_EQ(recs[0].env, host_env);
		EXPECT_EQ(recs[0].fds, std::vector<int>({0, 1, 2}));
	}
	EXPECT_EQ(r.slurp("/order"), "upstart-service-converter foo.sh\n");
	std::string log = r.slurp(image + "/upstart-converters.log");
	// The shell's own descriptor for the listing is the only one past 2.
	EXPECT_EQ(log, "0\n1\n2\n3\n");
}

TEST(Delegation, ConvertersAndCleanersRunInOrderAndTheRequestGoesOn)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	for (const std::string &name : definition_programs)
		r.put(integration + name,
		      "#!/bin/sh\necho \"${0##*/} $*\" >>/order\nexit " +
		          std::to_string(name.size()) + "\n",
		      0755);
	struct Case {
		const char *name;
		std::vector<std::pair<std::string, std::string>> files; // path, content
		std::string order;
		int code;
		Args hosts;
	} cases[] = {
	    {"all three converters",
	     {{image + "/etc/init.d/s1", ""},
	      {image + "/etc/init/s1.conf", ""},
	      {image + "/lib/systemd/system/s1.service", ""}},
	     "guest-service-converter s1\nupstart-service-converter s1\n"
	     "systemd-service-converter s1\n",
	     0,
	     {"service"}},
	    // A cleaner's end, whatever its status, does not end the request:
	    // what is due after it runs, and the host's tool gets the request.
	    {"SysV cleaner first",
	     {{"/etc/init.d/s2", wrap_marker},
	      {image + "/etc/init/s2.conf", ""},
	      {image + "/lib/systemd/system/s2.service", ""}},
	     "guest-service-cleaner s2\nupstart-service-converter s2\n"
	     "systemd-service-converter s2\n",
	     0,
	     {"service"}},
	    {"every cleaner that is due, after the SysV converter",
	     {{image + "/etc/init.d/s3", ""},
	      {"/etc/init/s3.conf", wrap_marker},
	      {"/lib/systemd/system/s3.service", wrap_marker}},
	     "guest-service-converter s3\nupstart-service-cleaner s3\nsystemd-service-cleaner s3\n",
	     0,
	     {"service"}},
	    {"systemd cleaner last",
	     {{image + "/etc/init/s4.conf", ""}, {"/lib/systemd/system/s4.service", wrap_marker}},
	     "upstart-service-converter s4\nsystemd-service-cleaner s4\n",
	     0,
	     {"service"}},
	};
	for (const Case &c : cases) {
		for (const auto &f : c.files)
			r.put(f.first, f.second);
		r.put("/order", "");
		Runs runs(r);
		sandbox::Result res =
		    r.run("service",
		          {c.files[0].first.substr(c.files[0].first.rfind('/') + 1, 2), "start"});
		EXPECT_EQ(res.code(), c.code) << c.name << "\n" << res.err;
		EXPECT_EQ(r.slurp("/order"), c.order) << c.name;
		EXPECT_EQ(runs.since(), c.hosts) << c.name;
	}
}

TEST(Delegation, ConverterEndsDoNotStopTheRequest)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put(image + "/etc/init.d/foo", "");
	r.put(image + "/etc/init/foo.conf", "");
	const std::string converter = integration + "guest-service-converter";
	struct Case {
		const char *name;
		std::string behaviour; // empty: the converter is missing
	} cases[] = {{"fails", "exit 5"}, {"killed", "signal 9"}, {"missing", ""}};
	for (const Case &c : cases) {
		if (c.behaviour.empty())
			r.remove(converter);
		else
			r.put(converter + ".behaviour", c.behaviour);
		Runs runs(r);
		sandbox::Result res = r.run("service", {"foo", "start"});
		EXPECT_EQ(res.code(), 0) << c.name;
		EXPECT_EQ(res.err, "") << c.name;
		Args ran = {"upstart-service-converter", "service"};
		if (!c.behaviour.empty())
			ran.insert(ran.begin(), "guest-service-converter");
		EXPECT_EQ(runs.since(), ran) << c.name;
	}
}

// A cleaner that cannot be started is told on the front end's standard
// error, and the request goes on; a missing host tool ends the request
// with the error of the exec.
TEST(Delegation, MissingProgramToHandOverTo)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	struct Case {
		std::string program, host_path, message;
		Args ran;
	} cases[] = {
	    {integration + "guest-service-cleaner",
	     "/etc/init.d/foo",
	     "Failed to remove SysV service",
	     {"service"}},
	    {integration + "upstart-service-cleaner",
	     "/etc/init/foo.conf",
	     "Failed to remove Upstart job",
	     {"service"}},
	    {integration + "systemd-service-cleaner",
	     "/lib/systemd/system/foo.service",
	     "Failed to remove systemd job",
	     {"service"}},
	    {host_service, "", "Failed to forward Upstart request", {}},
	};
	for (const Case &c : cases) {
		if (!c.host_path.empty())
			r.put(c.host_path, wrap_marker);
		r.remove(c.program);
		Runs runs(r);
		sandbox::Result res = r.run("service", {"foo", "start"});
		EXPECT_EQ(res.code(), c.ran.empty() ? 1 : 0);
		EXPECT_EQ(res.err, "service: " + c.message + ": No such file or directory\n");
		EXPECT_EQ(runs.since(), c.ran);
		if (!c.host_path.empty())
			r.remove(c.host_path);
	}
}

// A service that the host has a definition of its own of, in any init
// system and any of the host's unit directories, while the guest has none,
// is the host's alone: refused for every caller, nothing run, converted or
// forwarded. With a definition of the guest's beside it, it is warned
// about and goes on.
TEST(Delegation, HostOnlyServiceIsRefusedUntouched)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	struct Case {
		std::string host_path, service;
	} cases[] = {
	    {"/etc/init/foo.conf", "foo"},
	    {"/etc/init.d/foo", "foo"},
	    {"/lib/systemd/system/foo.service", "foo"},
	    {"/etc/systemd/system/foo.service", "foo"},
	    {"/run/systemd/system/foo.service", "foo"},
	    {"/usr/local/lib/systemd/system/foo.service", "foo"},
	    {"/usr/lib/systemd/system/foo.service", "foo.sh"},
	    {"/lib/systemd/system/getty@.service", "getty@tty1"},
	};
	const sandbox::Options callers[] = {{}, as_nobody()};
	for (const Case &c : cases) {
		r.put(c.host_path, "[Service]\nExecStart=/usr/sbin/food\n");
		for (const sandbox::Options &caller : callers) {
			std::string what = c.host_path + " as " + std::to_string(caller.uid);
			Runs runs(r);
			sandbox::Result res = r.run("invoke-rc.d", {c.service, "restart"}, caller);
			EXPECT_EQ(res.code(), 1) << what;
			EXPECT_EQ(res.err, host_only("invoke-rc.d", c.service)) << what;
			EXPECT_EQ(runs.since(), Args()) << what;
		}
		EXPECT_EQ(r.slurp(c.host_path), "[Service]\nExecStart=/usr/sbin/food\n");
		EXPECT_FALSE(r.exists(image + "/upstart-converters.log")) << c.host_path;

		// The guest's own init script beside the host's definition.
		r.put(image + "/etc/init.d/" + c.service, "#!/bin/sh\n");
		Runs runs(r);
		sandbox::Result res = r.run("invoke-rc.d", {c.service, "restart"});
		EXPECT_EQ(res.code(), 0) << c.host_path;
		EXPECT_EQ(res.err, both_sides("invoke-rc.d", c.service)) << c.host_path;
		Args ran = {"invoke-rc.d"};
		if (c.host_path != "/etc/init.d/foo")
			ran.insert(ran.begin(), "guest-service-converter");
		EXPECT_EQ(runs.since(), ran) << c.host_path;
		r.remove(image + "/etc/init.d/" + c.service);
		if (r.exists(image + "/upstart-converters.log"))
			r.remove(image + "/upstart-converters.log");
		r.remove(c.host_path);
	}

	// An initctl request looks at Upstart alone.
	r.put("/etc/init/foo.conf", "exec /usr/sbin/food\n");
	r.put(image + "/etc/init.d/foo", "");
	sandbox::Result res = r.run("initctl", {"restart", "foo"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, host_only("initctl", "foo"));
	r.put(image + "/etc/init/foo.conf", "");
	res = r.run("initctl", {"restart", "foo"});
	EXPECT_EQ(res.code(), 0);
	EXPECT_EQ(res.err, both_sides("initctl", "foo"));
}

// A package's prerm stops its service with invoke-rc.d
// --skip-systemd-native, which leaves a native unit to the guest's own
// systemd tools: those never reach the host, so the front end stops the
// host's unit made for the guest itself, when the host runs systemd, and
// hands the request on unchanged.
TEST(Delegation, StopThatSkipsNativeUnitsStopsTheGuestsUnitOnTheHost)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put("/lib/systemd/system/foo.service", "[Service]\n# " + wrap_marker + "\n");
	r.put(image + "/lib/systemd/system/foo.service", "[Service]\n");
	r.set_mtime(image + "/lib/systemd/system/foo.service",
	            r.status("/lib/systemd/system/foo.service").st_ctime - 10);
	const Args request = {"--skip-systemd-native", "foo", "stop"};

	// Without systemd running the host, there is nothing to stop.
	Runs runs(r);
	EXPECT_EQ(r.run("invoke-rc.d", request).code(), 0);
	EXPECT_EQ(runs.since(), Args({"invoke-rc.d"}));

	sandbox::make_dirs(r.root, "/run/systemd/system");
	Runs with_systemd(r);
	sandbox::Result res = r.run("invoke-rc.d", request, as_nobody());
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(with_systemd.since(), Args({"invoke-rc.d", "systemctl"}));
	sandbox::Record stop = r.records(host_systemctl).back();
	EXPECT_EQ(stop.argv, Args({"systemctl", "stop", "--quiet", "foo.service"}));
	EXPECT_EQ(stop.env, host_env);
	Args forwarded = {"invoke-rc.d"};
	forwarded.insert(forwarded.end(), request.begin(), request.end());
	EXPECT_EQ(r.records(host_invoke).back().argv, forwarded);
}

TEST(Delegation, UpdateRcDRunsTheGuestsFirstAndEndsWithZero)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put(guest_perl + ".behaviour", "exit 9");
	Runs runs(r);
	sandbox::Result res = r.run("update-rc.d", {"foo", "defaults"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(runs.since(), Args({"perl"}));
	EXPECT_EQ(r.records(guest_perl).back().argv,
	          Args({"perl", "/usr/sbin/update-rc.d", "foo", "defaults"}));

	r.put(guest_perl + ".behaviour", "signal 9");
	res = r.run("update-rc.d", {"foo", "defaults"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, "update-rc.d: Guest update-rc.d terminated abnormally: Killed\n");
}

TEST(Delegation, ConvertersLog)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put(image + "/etc/init.d/foo", "");
	r.put(integration + "guest-service-converter",
	      "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\n", 0755);
	const std::string log = image + "/upstart-converters.log";
	sandbox::Result res = r.run("service", {"foo", "start"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.out + res.err, "");
	EXPECT_EQ(r.slurp(log), "out foo\nerr foo\n");
	EXPECT_EQ(r.status(log).st_mode & 07777, 0640u);
	res = r.run("service", {"foo", "start"});
	EXPECT_EQ(r.slurp(log), "out foo\nerr foo\nout foo\nerr foo\n");
}

TEST(Delegation, CallerThatCannotBecomeRoot)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put(image + "/etc/init.d/foo", "");
	const sandbox::Options nobody = as_nobody();
	sandbox::Result res = r.run("service", {"foo", "start"}, nobody);
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.err, "");
	for (const std::string &p : {integration + "guest-service-converter", host_service}) {
		std::vector<sandbox::Record> recs = r.records(p);
		ASSERT_EQ(recs.size(), 1u) << p;
		EXPECT_EQ(recs[0].ruid, 65534u) << p;
		EXPECT_EQ(recs[0].euid, 65534u) << p;
		EXPECT_EQ(recs[0].env, host_env) << p;
	}
	// Its converter output went nowhere.
	EXPECT_FALSE(r.exists(image + "/upstart-converters.log"));
}

// A set-user-ID install raises a caller who is not root: its converters
// and cleaners run as root; the host's tool runs as the caller. All of
// them in the host's environment, with the caller's terminal and locale.
TEST(Delegation, RaisedCaller)
{
	REQUIRE_SANDBOX();
#ifdef KORVANE_SANITIZED
	GTEST_SKIP() << "the sanitizer runtimes do not start in a set-user-ID process";
#endif
	DelegatingRoot r;
	sandbox::put_copy(r.root, integration + "service", sandbox::built("svcbridge-service"),
	                  04755);
	r.put(image + "/etc/init.d/foo", "");
	r.put("/etc/init/bar.conf", wrap_marker);
	const std::vector<std::string> caller_env = {"PATH=/home/x/bin:/usr/bin",
	                                             "LD_PRELOAD=/tmp/x.so",
	                                             "LD_LIBRARY_PATH=/tmp",
	                                             "IFS=x",
	                                             "BASH_ENV=/tmp/x",
	                                             "ENV=/tmp/x",
	                                             "PERL5LIB=/tmp",
	                                             "PYTHONPATH=/tmp",
	                                             "KORVANE_IMAGE_NAME=other",
	                                             "TERM=xterm",
	                                             "LANG=C.UTF-8",
	                                             "LC_ALL=C",
	                                             "LC_TIME=POSIX",
	                                             "CALLER=1"};
	const Env cleaned = {{"PATH", host_path},
	                     {"KORVANE_GUEST_CONFFILE", conffile},
	                     {"KORVANE_GUEST_WRAP_MARKER", wrap_marker},
	                     {"KORVANE_IMAGE_NAME", "debian-8"},
	                     {"TERM", "xterm"},
	                     {"LANG", "C.UTF-8"},
	                     {"LC_ALL", "C"},
	                     {"LC_TIME", "POSIX"}};
	const sandbox::Options nobody = as_nobody();
	sandbox::Result res = r.run("service", {"foo", "start"}, nobody, "service", caller_env);
	EXPECT_EQ(res.code(), 0) << res.err;

	std::vector<sandbox::Record> converter = r.records(integration + "guest-service-converter");
	ASSERT_EQ(converter.size(), 1u);
	EXPECT_EQ(converter[0].ruid, 0u);
	EXPECT_EQ(converter[0].euid, 0u);
	EXPECT_EQ(converter[0].env, cleaned);
	EXPECT_TRUE(r.exists(image + "/upstart-converters.log"));

	std::vector<sandbox::Record> host = r.records(host_service);
	ASSERT_EQ(host.size(), 1u);
	EXPECT_EQ(host[0].ruid, 65534u);
	EXPECT_EQ(host[0].euid, 65534u);
	// Nothing of root's is kept to be taken back: no saved ID either.
	EXPECT_EQ(host[0].uids, "65534\t65534\t65534\t65534");
	EXPECT_EQ(host[0].gids, "65534\t65534\t65534\t65534");
	EXPECT_EQ(host[0].env, cleaned);

	res = r.run("service", {"bar", "stop"}, nobody, "service", caller_env);
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> cleaner = r.records(integration + "upstart-service-cleaner");
	ASSERT_EQ(cleaner.size(), 1u);
	EXPECT_EQ(cleaner[0].euid, 0u);
	EXPECT_EQ(cleaner[0].env, cleaned);
	ASSERT_EQ(r.records(host_service).size(), 2u);
	EXPECT_EQ(r.records(host_service)[1].env, cleaned);

	// Forwarded at once, without a service name: as the caller, too.
	res = r.run("service", {"--status-all"}, nobody, "service", caller_env);
	EXPECT_EQ(res.code(), 0) << res.err;
	host = r.records(host_service);
	ASSERT_EQ(host.size(), 3u);
	EXPECT_EQ(host[2].ruid, 65534u);
	EXPECT_EQ(host[2].euid, 65534u);
	EXPECT_EQ(host[2].argv, Args({"service", "--status-all"}));
	EXPECT_EQ(host[2].env, cleaned);
}

TEST(Delegation, PathsThatDoNotFit)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put(image + "/etc/init.d/foo", "");
	std::string long_name(4081, 'n'); // /etc/init/ + name + .conf: 4096 characters
	Runs runs(r);
	sandbox::Result res = r.run("service", {long_name, "start"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, "service: The host job path /etc/init/" + long_name +
	                       ".conf does not fit in 4096 bytes\n");

	std::string unit(1100, 'u');
	res = r.run("service", {unit + ".sh", "start"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_EQ(res.err, "service: The systemd unit base name of service " + unit +
	                       ".sh does not fit in 1024 bytes\n");
	EXPECT_EQ(runs.since(), Args());
}

// An image root so deep that the paths of its integration directory come
// near the bound: with a root of 4042 characters a converter name of 23
// characters still fits, one of 25 no longer does.
TEST(Delegation, DeepImageRoot)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	const std::string frontend = sandbox::slurp("", sandbox::built("svcbridge-service"));
	const std::string converter = "#!/bin/sh\necho \"${0##*/} $1\" >>/order\n";
	struct Case {
		size_t prefix_len;
		std::vector<std::pair<std::string, std::string>> files; // below the root, content
		std::string service;
		bool aborts;
		std::string err, order;
	} cases[] = {
	    {4042,
	     {{"etc/init.d/foo", ""}, {"etc/init/foo.conf", ""}},
	     "foo",
	     true,
	     "",
	     "guest-service-converter foo\n"},
	    {4046, {{"/etc/init.d/foo", wrap_marker}}, "foo", false, "guest-service-cleaner", ""},
	    {4046, {}, std::string(40, 'g'), false, "guest job path", ""},
	};
	for (const Case &c : cases) {
		std::string prefix = deep_dir(c.prefix_len);
		ASSERT_EQ(prefix.size(), c.prefix_len);
		std::string dir = prefix + ".korvane/upstart-integration/";
		ASSERT_TRUE(put_deep_file(r.root, dir + "s", frontend, 0755));
		for (const std::string &name : definition_programs)
			ASSERT_TRUE(put_deep_file(r.root, dir + name, converter, 0755));
		for (const auto &f : c.files) {
			// A path with a leading slash is the host's.
			std::string at = f.first[0] == '/' ? f.first : prefix + f.first;
			ASSERT_TRUE(put_deep_file(r.root, at, f.second));
		}
		r.put("/order", "");
		Runs runs(r);
		sandbox::Result res =
		    sandbox::run_as(r.root, dir + "s", {"service", c.service, "start"}, {});
		EXPECT_EQ(r.slurp("/order"), c.order) << c.prefix_len;
		EXPECT_EQ(runs.since(), Args()) << c.prefix_len;
		if (c.aborts) {
			EXPECT_EQ(res.signal(), SIGABRT);
			EXPECT_EQ(
			    res.err,
			    failed_check("service", helpers,
			                 "check(4096 >= path_prefix_len + strlen( integration_dir)",
			                 "void convert_service(const char*, const char*)",
			                 "4096 >= path_prefix_len + strlen( integration_dir) + "
			                 "strlen( converter_name) + 1"));
			continue;
		}
		EXPECT_EQ(res.code(), 1);
		EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
		EXPECT_NE(res.err.find(" does not fit in 4096 bytes\n"), std::string::npos)
		    << res.err;
	}
}

// With the real converters and cleaners: a guest-only service is converted
// once, its host definition runs the guest's through the translator
// wrapper, and it is cleaned when the guest's goes.
TEST(Delegation, RoundTrip)
{
	REQUIRE_SANDBOX();
	BridgeRoot r(switch_on);
	r.install_definition_programs();
	r.put(image + "/etc/init.d/foo",
	      "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: foo\n### END INIT INFO\n"
	      "echo \"guest foo $*\"\n",
	      0755);
	const std::string log = image + "/upstart-converters.log";

	sandbox::Result res = r.run("service", {"foo", "start"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(r.slurp(log), "guest-service-converter: wrote /etc/init.d/foo\n");
	ASSERT_EQ(r.records(host_service).size(), 1u);
	EXPECT_EQ(r.records(host_service)[0].argv, Args({"service", "foo", "start"}));
	EXPECT_EQ(r.records(host_service)[0].env, host_env);
	EXPECT_NE(r.slurp("/etc/init.d/foo").find(wrap_marker), std::string::npos);
	// The host script runs the guest's with the guest's shell (a recorder
	// here) through the wrapper.
	sandbox::Result script = sandbox::run(r.root, {"/etc/init.d/foo", "status"});
	EXPECT_EQ(script.code(), 0) << script.err;
	ASSERT_EQ(r.records(guest_sh).size(), 1u);
	EXPECT_EQ(r.records(guest_sh)[0].argv, Args({"sh", "/etc/init.d/foo", "status"}));

	struct stat before = r.status("/etc/init.d/foo");
	res = r.run("service", {"foo", "start"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(r.slurp(log), "guest-service-converter: wrote /etc/init.d/foo\n");
	EXPECT_EQ(r.status("/etc/init.d/foo").st_ino, before.st_ino);
	EXPECT_EQ(r.records(host_service).size(), 2u);

	// The cleaner's output goes to the log, and the host's tool gets the
	// request after it.
	r.remove(image + "/etc/init.d/foo");
	res = r.run("service", {"foo", "start"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.out, "");
	EXPECT_EQ(r.slurp(log), "guest-service-converter: wrote /etc/init.d/foo\n"
	                        "guest-service-cleaner: removed /etc/init.d/foo\n");
	EXPECT_FALSE(r.exists("/etc/init.d/foo"));
	EXPECT_EQ(r.records(host_service).size(), 3u);
}

TEST(Delegation, RoundTripOfUpstartJobsAndSystemdUnits)
{
	REQUIRE_SANDBOX();
	BridgeRoot r(switch_on);
	r.install_definition_programs();
	r.put(image + "/etc/init/bar.conf",
	      "description \"bar\"\nstart on runlevel [2345]\n  pre-start exec /usr/bin/barprep\n"
	      "exec /usr/sbin/bard -f\n");
	r.put(image + "/lib/systemd/system/baz.service",
	      "[Service]\nExecStart=-/usr/sbin/bazd --foreground\nType=simple\n");
	// A host without Upstart gets no job, nor the directory of jobs.
	ASSERT_FALSE(r.exists("/etc/init"));
	EXPECT_EQ(r.run("service", {"bar", "start"}).code(), 0);
	EXPECT_FALSE(r.exists("/etc/init"));
	r.put("/etc/init/.made-by-the-test", "");
	EXPECT_EQ(r.run("service", {"bar", "start"}).code(), 0);
	EXPECT_EQ(r.run("service", {"baz.sh", "start"}).code(), 0);
	const std::string shell = "/opt/korvane/bin/hxr_wrapper '" + image + "//bin/sh' sh -e -c ";
	std::string job = r.slurp("/etc/init/bar.conf");
	EXPECT_NE(job.find(wrap_marker), std::string::npos) << job;
	EXPECT_NE(job.find("\nexec " + shell + "'exec /usr/sbin/bard -f'\n"), std::string::npos)
	    << job;
	std::string unit = r.slurp("/lib/systemd/system/baz.service");
	EXPECT_NE(unit.find(wrap_marker), std::string::npos) << unit;
	EXPECT_NE(unit.find("\nExecStart=-" + image +
	                    "/.korvane/guest-exec /usr/sbin/bazd --foreground\n"),
	          std::string::npos)
	    << unit;

	// Nothing to convert the second time; cleaned when the guest's goes.
	Runs runs(r);
	EXPECT_EQ(r.run("service", {"bar", "start"}).code(), 0);
	EXPECT_EQ(runs.since(), Args({"service"}));
	r.remove(image + "/lib/systemd/system/baz.service");
	sandbox::Result res = r.run("service", {"baz.sh", "stop"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_FALSE(r.exists("/lib/systemd/system/baz.service"));
}

} // namespace
