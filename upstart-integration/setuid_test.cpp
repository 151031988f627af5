// A set-user-ID install, tried as an attacker would: a caller who is not
// root runs set-user-ID copies of the front end from layouts it made or
// could change, and gains nothing; a root caller on the same roads sees
// what it saw before. The converters and cleaners are recorders, which
// report the identity and process state they started with.
#include "bridge_root.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

const uid_t caller = nobody_id;
const std::string frontend_name = "/.korvane/upstart-integration/service";
const std::string conv = "/.korvane/upstart-integration/guest-service-converter";
const std::string cleaner = "/.korvane/upstart-integration/guest-service-cleaner";
const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
const std::string shadow = "root:*:20000:0:99999:7:::\n";
const std::string raised_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

#ifdef KORVANE_SANITIZED
#define SKIP_IF_SANITIZED()                                                                        \
	GTEST_SKIP() << "the sanitizer runtimes do not start in a set-user-ID process"
#else
#define SKIP_IF_SANITIZED() (void)0
#endif

// A host root with delegation on, the host's password and shadow files,
// and a set-user-ID front end in /srv/img to link to.
struct HostRoot : BridgeRoot {
	HostRoot() : BridgeRoot(switch_on)
	{
		put("/etc/passwd", passwd);
		put("/etc/shadow", shadow, 0600);
		sandbox::put_copy(root, image + frontend_name, sandbox::built("svcbridge-service"),
		                  04755);
	}

	// An image at dir that root's administrator could have installed: the
	// set-user-ID front end, recorders as the six converters and cleaners,
	// and a guest init script foo that is due for conversion.
	void plant_image(const std::string &dir) const
	{
		sandbox::put_copy(root, dir + frontend_name, sandbox::built("svcbridge-service"),
		                  04755);
		for (const std::string &name : definition_programs)
			sandbox::put_recorder(root, dir + "/.korvane/upstart-integration/" + name);
		put(dir + "/etc/init.d/foo", "#!/bin/sh\n");
	}

	std::string at(const std::string &path) const
	{
		return sandbox::host_path(root, path);
	}
	void chown_to_caller(const std::string &path) const
	{
		if (lchown(at(path).c_str(), caller, caller) != 0)
			ADD_FAILURE() << "chown " << path;
	}
	void chmod(const std::string &path, mode_t mode) const
	{
		if (::chmod(at(path).c_str(), mode) != 0)
			ADD_FAILURE() << "chmod " << path;
	}
	void link_to(const std::string &path, const std::string &target) const
	{
		sandbox::put_link(root, path, target);
	}
};

// Options that run the front end of root r as a caller who is not root,
// whom it raises to root: by its set-user-ID bit, or where the sanitizer
// runtimes do not start in a set-user-ID process, by root's capabilities
// that the caller holds. The front end takes the same road either way.
sandbox::Options
raised_caller(const HostRoot &r)
{
	sandbox::Options o = as_nobody();
#ifdef KORVANE_SANITIZED
	r.chmod(integration + "service", 0755);
	o.keep_root_capabilities = true;
#else
	(void)r;
#endif
	return o;
}

// The roads, each from a layout that root's administrator might have set
// up, changed in one way. The caller who is not root gets nothing run as
// root: neither a program of the image nor a planted one runs at all, the
// host's files stay as they were, and a host tool that runs runs as the
// caller. A root caller keeps the behaviour it had.
TEST(SetUserId, AttacksGainNothing)
{
	REQUIRE_SANDBOX();
	SKIP_IF_SANITIZED();
	const std::string refusing = "service: refusing to act as root: ";
	const std::string no_log = "service: Failed to open log file\n";
	struct Outcome {
		int code;
		std::string err;
		bool planted_runs; // (root caller) the planted program runs
	};
	struct Road {
		const char *name;
		std::string image;
		std::function<void(const HostRoot &, const std::string &image)> change;
		std::string planted; // the program that the caller would like to run as root
		std::string service;
		Outcome raised, root;
	} roads[] = {
	    {"front end hard-linked into a tree of the caller's",
	     "/home/x/img",
	     [](const HostRoot &r, const std::string &i) {
		     for (const std::string &d : {std::string("/home/x"), i, i + "/.korvane",
		                                  i + "/.korvane/upstart-integration"})
			     r.chown_to_caller(d);
		     r.remove(i + frontend_name);
		     if (link(r.at(image + frontend_name).c_str(),
		              r.at(i + frontend_name).c_str()) != 0)
			     ADD_FAILURE() << "link";
	     },
	     "/home/x/img" + conv,
	     "foo",
	     {1, refusing + "/home/x/img" + frontend_name + " has 2 links\n", false},
	     {0, "", true}},
	    {"a hard link left behind in a tree of root's",
	     "/srv/left",
	     [](const HostRoot &r, const std::string &i) {
		     r.remove(i + frontend_name);
		     if (link(r.at(image + frontend_name).c_str(),
		              r.at(i + frontend_name).c_str()) != 0)
			     ADD_FAILURE() << "link";
	     },
	     "/srv/left" + conv,
	     "foo",
	     {1, refusing + "/srv/left" + frontend_name + " has 2 links\n", false},
	     {0, "", true}},
	    {"image root of the caller's",
	     "/srv/owned",
	     [](const HostRoot &r, const std::string &i) { r.chown_to_caller(i); },
	     "/srv/owned" + conv,
	     "foo",
	     {1, refusing + "/srv/owned is not owned by root\n", false},
	     {0, "", true}},
	    {"sticky directory above the image, writable by all",
	     "/srv/shared/img",
	     [](const HostRoot &r, const std::string &) { r.chmod("/srv/shared", 01777); },
	     "/srv/shared/img" + conv,
	     "foo",
	     {1, refusing + "/srv/shared is writable by others\n", false},
	     {0, "", true}},
	    {".korvane writable by its group",
	     "/srv/group",
	     [](const HostRoot &r, const std::string &i) { r.chmod(i + "/.korvane", 0775); },
	     "/srv/group" + conv,
	     "foo",
	     {1, refusing + "/srv/group/.korvane is writable by its group\n", false},
	     {0, "", true}},
	    {"integration directory writable by others",
	     "/srv/open",
	     [](const HostRoot &r, const std::string &i) {
		     r.chmod(i + "/.korvane/upstart-integration", 0757);
	     },
	     "/srv/open" + conv,
	     "foo",
	     {1, refusing + "/srv/open/.korvane/upstart-integration is writable by others\n",
	      false},
	     {0, "", true}},
	    {"converter of the caller's",
	     "/srv/conv",
	     [](const HostRoot &r, const std::string &i) { r.chown_to_caller(i + conv); },
	     "/srv/conv" + conv,
	     "foo",
	     {1, refusing + "/srv/conv" + conv + " is not owned by root\n", false},
	     {0, "", true}},
	    {"converter a link to a program of the caller's",
	     "/srv/linked",
	     [](const HostRoot &r, const std::string &i) {
		     sandbox::put_recorder(r.root, "/home/x/conv");
		     r.chown_to_caller("/home/x/conv");
		     r.link_to(i + conv, "/home/x/conv");
	     },
	     "/home/x/conv",
	     "foo",
	     {1, refusing + "/srv/linked" + conv + " is not a regular file\n", false},
	     {0, "", true}},
	    {"cleaner writable by its group",
	     "/srv/clean",
	     [](const HostRoot &r, const std::string &i) {
		     r.put("/etc/init.d/gone", "#!/bin/sh\n# " + wrap_marker + "\n");
		     r.chmod(i + cleaner, 0775);
	     },
	     "/srv/clean" + cleaner,
	     "gone",
	     {1, refusing + "/srv/clean" + cleaner + " is writable by its group\n", false},
	     {0, "", true}},
	    {"converters log a link to the host's password file, image of the caller's",
	     "/srv/logged",
	     [](const HostRoot &r, const std::string &i) {
		     r.chown_to_caller(i);
		     r.link_to(i + "/upstart-converters.log", "/etc/passwd");
	     },
	     "/srv/logged" + conv,
	     "foo",
	     {1, refusing + "/srv/logged is not owned by root\n", false},
	     {1, no_log, false}},
	    {"converters log a link to the host's password file, image of root's",
	     "/srv/rootlog",
	     [](const HostRoot &r, const std::string &i) {
		     r.link_to(i + "/upstart-converters.log", "/etc/passwd");
	     },
	     "/srv/rootlog" + conv,
	     "foo",
	     {1, no_log, false},
	     {1, no_log, false}},
	    {"converters log a FIFO",
	     "/srv/fifo",
	     [](const HostRoot &r, const std::string &i) {
		     if (mkfifo(r.at(i + "/upstart-converters.log").c_str(), 0666) != 0)
			     ADD_FAILURE() << "mkfifo";
	     },
	     "/srv/fifo" + conv,
	     "foo",
	     {1, no_log, false},
	     {1, no_log, false}},
	    {"guest script a link to the host's shadow file, image of the caller's",
	     "/srv/job",
	     [](const HostRoot &r, const std::string &i) {
		     r.chown_to_caller(i);
		     r.remove(i + "/etc/init.d/foo");
		     r.link_to(i + "/etc/init.d/foo", "/etc/shadow");
	     },
	     "/srv/job" + conv,
	     "foo",
	     {1, refusing + "/srv/job is not owned by root\n", false},
	     {0, "", true}},
	    {"service name with a line feed",
	     "/srv/name",
	     [](const HostRoot &r, const std::string &i) {
		     r.put(i + "/etc/init.d/foo\nroot::0:0::/root:/bin/sh", "#!/bin/sh\n");
	     },
	     "/srv/name" + conv,
	     "foo\nroot::0:0::/root:/bin/sh",
	     {0, "", false},
	     {0, "", false}},
	};
	for (const Road &road : roads) {
		for (bool raised : {true, false}) {
			std::string what =
			    std::string(road.name) + (raised ? " (caller)" : " (root)");
			const Outcome &expect = raised ? road.raised : road.root;
			HostRoot r;
			r.plant_image(road.image);
			road.change(r, road.image);
			const std::string integration_dir =
			    road.image + "/.korvane/upstart-integration/";

			sandbox::Options opts = raised ? as_nobody() : sandbox::Options();
			opts.timeout_ms = 10000; // a FIFO that blocked would hold the request up
			sandbox::Result res = sandbox::run_as(
			    r.root, road.image + frontend_name, {"service", road.service, "start"},
			    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, opts);
			EXPECT_EQ(res.code(), expect.code) << what << ": " << res.err;
			EXPECT_EQ(res.err, expect.err) << what;
			EXPECT_EQ(r.slurp("/etc/passwd"), passwd) << what;
			EXPECT_EQ(r.slurp("/etc/shadow"), shadow) << what;

			std::vector<sandbox::Record> planted = r.records(road.planted);
			if (raised) {
				EXPECT_EQ(planted.size(), 0u) << what;
				for (const std::string &name : definition_programs)
					EXPECT_EQ(r.records(integration_dir + name).size(), 0u)
					    << what << ": " << name;
			} else {
				EXPECT_EQ(planted.size(), expect.planted_runs ? 1u : 0u) << what;
			}
			std::vector<sandbox::Record> host = r.records(host_service);
			EXPECT_EQ(host.size(), expect.code == 0 ? 1u : 0u) << what;
			if (!host.empty()) {
				EXPECT_EQ(host[0].euid, raised ? caller : 0u) << what;
				EXPECT_EQ(host[0].argv, Args({"service", road.service, "start"}))
				    << what;
			}
		}
	}
}

// The converter run for a caller who is not root is the file that was
// found root's alone, even when its name leads to another program by the
// time it starts. The front end is held between the check and the start:
// there it reads the kernel's thread limit to set root's own limits, and
// that file is a FIFO here, written only once the converter's name has
// been moved onto a program of the caller's.
TEST(SetUserId, ConverterSwappedAfterItsCheckDoesNotRun)
{
	REQUIRE_SANDBOX();
	HostRoot r;
	r.plant_image(image);
	const std::string checked = integration + "guest-service-converter";
	const std::string aside = checked + ".checked", planted = "/home/x/conv";
	r.put(aside + ".record", "", 0666); // where the checked one records, once moved
	sandbox::put_recorder(r.root, planted);
	r.chown_to_caller(planted);

	const std::string threads = sandbox::slurp("/", "/proc/sys/kernel/threads-max");
	const std::string fifo = r.at("/var/threads-max");
	const std::string limit_file = r.at("/proc/sys/kernel/threads-max");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << sandbox::errtext("mkfifo");
	ASSERT_EQ(mount(fifo.c_str(), limit_file.c_str(), nullptr, MS_BIND, nullptr), 0)
	    << sandbox::errtext("mount");

	sandbox::Child c =
	    sandbox::start_as(r.root, integration + "service", {"service", "foo", "start"},
	                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, raised_caller(r));
	int held = -1;
	bool reached = sandbox::wait_until(
	    c,
	    [&] {
		    held = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		    return held != -1;
	    },
	    10000);
	EXPECT_TRUE(reached) << "the front end never read the thread limit: " << c.err;
	if (reached) {
		EXPECT_EQ(rename(r.at(checked).c_str(), r.at(aside).c_str()), 0);
		EXPECT_EQ(rename(r.at(planted).c_str(), r.at(checked).c_str()), 0);
		EXPECT_EQ(write(held, threads.data(), threads.size()), (ssize_t)threads.size());
		close(held);
	}
	sandbox::finish(c, 10000);
	umount2(limit_file.c_str(), MNT_DETACH);

	EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status << ": " << c.err;
	EXPECT_EQ(r.records(checked).size(), 0u) << "the program swapped in ran";
	std::vector<sandbox::Record> ran = r.records(aside);
	ASSERT_EQ(ran.size(), 1u);
	EXPECT_EQ(ran[0].euid, 0u);
	EXPECT_EQ(ran[0].argv, Args({"guest-service-converter", "foo"}));
	EXPECT_EQ(r.records(host_service).size(), 1u);
}

// A converter that is a script is not started for a caller who is not
// root, though root's alone: its interpreter would open it again by its
// name, after the check. Root's log says why, and the request goes on. A
// root caller's script converter runs.
TEST(SetUserId, ScriptConverterRunsOnlyForRoot)
{
	REQUIRE_SANDBOX();
	for (bool raised : {true, false}) {
		SCOPED_TRACE(raised ? "caller" : "root");
		HostRoot r;
		r.plant_image(image);
		r.put(integration + "guest-service-converter", "#!/bin/sh\necho \"converted $1\"\n",
		      0755);
		sandbox::Result res = r.run("service", {"foo", "start"},
		                            raised ? raised_caller(r) : sandbox::Options());
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(r.slurp(image + "/upstart-converters.log"),
		          raised ? "service: Failed to run guest-service-converter: Exec format "
		                   "error\n"
		                 : "converted foo\n");
		EXPECT_EQ(r.records(host_service).size(), 1u);
	}
}

// A device in place of the converters log is refused as a link or a FIFO
// is: the converters' output would go wherever the device leads. Nothing
// is converted and the request ends.
TEST(SetUserId, ConvertersLogThatIsADeviceIsRefused)
{
	REQUIRE_SANDBOX();
	for (bool raised : {true, false}) {
		SCOPED_TRACE(raised ? "caller" : "root");
		HostRoot r;
		r.plant_image(image);
		const std::string log = r.at(image + "/upstart-converters.log");
		ASSERT_EQ(mknod(log.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
		    << sandbox::errtext("mknod");
		sandbox::Result res = r.run("service", {"foo", "start"},
		                            raised ? raised_caller(r) : sandbox::Options());
		EXPECT_EQ(res.code(), 1);
		EXPECT_EQ(res.err, "service: Failed to open log file\n");
		for (const std::string &name : definition_programs)
			EXPECT_EQ(r.records(integration + name).size(), 0u) << name;
		EXPECT_EQ(r.records(host_service).size(), 0u);
	}
}

struct Lowered {
	int resource;
	rlim_t soft;
};

// A soft limit lower than root's own for each limit that a caller can
// lower; the core size limit raised, as for a core file.
std::vector<Lowered>
lowered_limits()
{
	return {{RLIMIT_CORE, RLIM_INFINITY}, {RLIMIT_STACK, 16 << 10}, {RLIMIT_NOFILE, 64},
	        {RLIMIT_NPROC, 200},          {RLIMIT_AS, 1ul << 30},   {RLIMIT_DATA, 1ul << 30},
	        {RLIMIT_MEMLOCK, 0},          {RLIMIT_MSGQUEUE, 0},     {RLIMIT_RTTIME, 1000},
	        {RLIMIT_SIGPENDING, 8},       {RLIMIT_LOCKS, 8},        {RLIMIT_RSS, 1 << 20}};
}

// Root's own limits, as the recorder writes them: those the kernel gives
// the first process (processes and pending signals half the machine's
// thread limit), and no core file at all.
Env
roots_own_limits()
{
	std::string threads = sandbox::slurp("/", "/proc/sys/kernel/threads-max");
	std::string half = std::to_string(std::stoul(threads) / 2);
	return {{"fsize", "unlimited unlimited"},
	        {"cpu", "unlimited unlimited"},
	        {"core", "0 0"},
	        {"stack", "8388608 unlimited"},
	        {"nofile", "1024 4096"},
	        {"nproc", half + " " + half},
	        {"as", "unlimited unlimited"},
	        {"data", "unlimited unlimited"},
	        {"memlock", "8388608 8388608"},
	        {"msgqueue", "819200 819200"},
	        {"nice", "0 0"},
	        {"rtprio", "0 0"},
	        {"rttime", "unlimited unlimited"},
	        {"sigpending", half + " " + half},
	        {"locks", "unlimited unlimited"},
	        {"rss", "unlimited unlimited"}};
}

// What a caller who is not root set for itself does not reach a converter
// or cleaner run as root for it; the host's tool, run as the caller, still
// gets it all; and a root caller's converter inherits its state as before.
TEST(SetUserId, RootChildrenStartClean)
{
	REQUIRE_SANDBOX();
	SKIP_IF_SANITIZED();
	int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(passed, 3);
	sandbox::Options state;
	state.groups = {caller, 100};
	state.umask = 0;
	// Every limit that a caller can lower, its soft limit lowered (raised
	// for the core size), and a working directory that the caller cannot
	// write. Hard limits stay: where root may not raise a hard limit, a
	// lowered one refuses the run (below).
	state.limits = {{RLIMIT_FSIZE, 1 << 20, RLIM_INFINITY}, {RLIMIT_CPU, 600, RLIM_INFINITY}};
	for (const Lowered &l : lowered_limits()) {
		struct rlimit now;
		ASSERT_EQ(getrlimit(l.resource, &now), 0);
		rlim_t soft =
		    l.resource == RLIMIT_CORE ? now.rlim_max : std::min(l.soft, now.rlim_max);
		state.limits.push_back({l.resource, soft, now.rlim_max});
	}
	state.cwd = "/etc/apt/apt.conf.d";
	state.ignored_signals = {SIGHUP, SIGTERM, SIGUSR2};
	state.blocked_signals = {SIGINT, SIGUSR1};
	state.extra_fds = {passed};
	const std::vector<std::string> env = {
	    "PATH=/home/x/bin:/usr/bin",
	    "LD_PRELOAD=/home/x/evil.so",
	    "TERM=../../../home/x/terminfo",
	    "LANG=" + std::string(128, 'C'),
	    "LC_ALL=C.UTF-8",
	    "LC_TIME=" + std::string(127, 't'),
	    "LC_MESSAGES=/home/x/messages",
	    "LC_NUMERIC",
	};
	const Env cleaned_env = {{"PATH", raised_path},
	                         {"KORVANE_GUEST_CONFFILE", "/etc/korvane-guest.conf"},
	                         {"KORVANE_GUEST_WRAP_MARKER", wrap_marker},
	                         {"KORVANE_IMAGE_NAME", "debian-8"},
	                         {"LC_ALL", "C.UTF-8"},
	                         {"LC_TIME", std::string(127, 't')}};
	const std::string none = "0000000000000000";
	const Env root_limits = roots_own_limits();
	auto expect_clean = [&](const sandbox::Record &rec, const std::string &what) {
		EXPECT_EQ(rec.euid, 0u) << what;
		EXPECT_EQ(rec.rgid, 0u) << what;
		EXPECT_EQ(rec.egid, 0u) << what;
		EXPECT_EQ(rec.groups, "") << what;
		EXPECT_EQ(rec.umask, "0022") << what;
		EXPECT_EQ(rec.limits, root_limits) << what;
		EXPECT_EQ(rec.cwd, "/") << what;
		EXPECT_EQ(rec.sig_ignored, none) << what;
		EXPECT_EQ(rec.sig_blocked, none) << what;
		EXPECT_EQ(rec.fds, std::vector<int>({0, 1, 2})) << what;
		EXPECT_EQ(rec.env, cleaned_env) << what;
	};

	HostRoot r;
	r.plant_image(image);
	sandbox::make_dirs(r.root, state.cwd);
	r.put("/etc/init/bar.conf", "# " + wrap_marker + "\n"); // its guest job is gone
	sandbox::Options raised = state;
	raised.uid = caller;
	raised.gid = caller;
	sandbox::Result res = r.run("service", {"foo", "start"}, raised, "service", env);
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> converter = r.records(integration + "guest-service-converter");
	ASSERT_EQ(converter.size(), 1u);
	expect_clean(converter[0], "converter");
	// The log made for the caller is root's alone: its group's members
	// cannot read what root's later runs write there.
	struct stat log = r.status(image + "/upstart-converters.log");
	EXPECT_EQ(log.st_uid, 0u);
	EXPECT_EQ(log.st_gid, 0u);
	EXPECT_EQ(log.st_mode & 07777, 0640u);

	std::vector<sandbox::Record> host = r.records(host_service);
	ASSERT_EQ(host.size(), 1u);
	EXPECT_EQ(host[0].euid, caller);
	EXPECT_EQ(host[0].egid, caller);
	EXPECT_EQ(host[0].umask, "0000");
	EXPECT_EQ(host[0].groups, "100 65534");
	EXPECT_EQ(host[0].limits.at("fsize"), "1048576 unlimited");
	EXPECT_EQ(host[0].limits.at("stack").substr(0, 6), "16384 ");
	EXPECT_EQ(host[0].cwd, state.cwd);
	EXPECT_EQ(host[0].fds, std::vector<int>({0, 1, 2, passed}));
	// The host's environment, as for the programs run as root.
	EXPECT_EQ(host[0].env, cleaned_env);

	res = r.run("service", {"bar", "stop"}, raised, "service", env);
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> cleaned = r.records(integration + "upstart-service-cleaner");
	ASSERT_EQ(cleaned.size(), 1u);
	expect_clean(cleaned[0], "cleaner");

	HostRoot by_root;
	by_root.plant_image(image);
	sandbox::make_dirs(by_root.root, state.cwd);
	res = by_root.run("service", {"foo", "start"}, state, "service", env);
	EXPECT_EQ(res.code(), 0) << res.err;
	converter = by_root.records(integration + "guest-service-converter");
	ASSERT_EQ(converter.size(), 1u);
	EXPECT_EQ(converter[0].umask, "0000");
	EXPECT_EQ(converter[0].limits.at("fsize"), "1048576 unlimited");
	EXPECT_EQ(converter[0].limits.at("stack").substr(0, 6), "16384 ");
	EXPECT_EQ(converter[0].cwd, state.cwd);
	EXPECT_EQ(converter[0].fds, std::vector<int>({0, 1, 2, passed}));
	// Whoever the caller, a host-side program gets the host's environment.
	EXPECT_EQ(converter[0].env.count("LD_PRELOAD"), 0u);
	close(passed);

	// A hard limit that the caller lowered is lifted where root may raise
	// limits; where it may not, the converter does not run, and root's log
	// says why, as it does for a converter that is missing. The request
	// goes on.
	HostRoot hard;
	hard.plant_image(image);
	hard.put(image + "/etc/init/foo.conf", "exec /bin/true\n");
	hard.remove(integration + "upstart-service-converter");
	sandbox::Options lowered = as_nobody();
	// As "ulimit -f 1024 -s 16" sets them: soft and hard.
	lowered.limits = {{RLIMIT_FSIZE, 1 << 20, 1 << 20}, {RLIMIT_STACK, 16 << 10, 16 << 10}};
	res = hard.run("service", {"foo", "start"}, lowered);
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(hard.records(host_service).size(), 1u);
	converter = hard.records(integration + "guest-service-converter");
	std::string log_text = "service: Failed to run upstart-service-converter: No such file or "
	                       "directory\n";
	if (prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) == 1) {
		ASSERT_EQ(converter.size(), 1u);
		EXPECT_EQ(converter[0].limits.at("fsize"), "unlimited unlimited");
		EXPECT_EQ(converter[0].limits.at("stack"), "8388608 unlimited");
	} else {
		EXPECT_EQ(converter.size(), 0u);
		log_text = "service: Failed to run guest-service-converter: Operation not "
		           "permitted\n" +
		           log_text;
	}
	EXPECT_EQ(hard.slurp(image + "/upstart-converters.log"), log_text);
}

// A converter or cleaner that ends by a signal leaves a line in root's
// converters log, whoever the caller; its end does not stop the request.
TEST(SetUserId, RootChildEndedByASignalIsLogged)
{
	REQUIRE_SANDBOX();
	SKIP_IF_SANITIZED();
	for (bool raised : {true, false}) {
		SCOPED_TRACE(raised ? "caller" : "root");
		HostRoot r;
		r.plant_image(image);
		sandbox::put_recorder(r.root, integration + "guest-service-converter", "signal 11");
		sandbox::put_recorder(r.root, integration + "upstart-service-cleaner", "signal 9");
		r.put("/etc/init/bar.conf", "# " + wrap_marker + "\n"); // its guest job is gone
		sandbox::Options o = raised ? as_nobody() : sandbox::Options();
		sandbox::Result res = r.run("service", {"foo", "start"}, o);
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(r.records(host_service).size(), 1u);
		const std::string log = image + "/upstart-converters.log";
		const std::string converter_line =
		    "service: guest-service-converter ended by signal 11 (Segmentation fault)\n";
		EXPECT_EQ(r.slurp(log), converter_line);

		res = r.run("service", {"bar", "stop"}, o);
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(r.records(integration + "upstart-service-cleaner").size(), 1u);
		EXPECT_EQ(r.records(host_service).size(), 2u);
		EXPECT_EQ(r.slurp(log),
		          converter_line +
		              "service: upstart-service-cleaner ended by signal 9 (Killed)\n");
	}
}

// The real converter run as root for a caller who set no core size limit
// and a 16 KiB stack, in a folder of root's that it cannot write (one
// that apt reads every file of): it converts as for anyone else, and
// leaves no core file there or anywhere.
TEST(SetUserId, RealConverterForACallerWithASmallStackAndCoreFiles)
{
	REQUIRE_SANDBOX();
	SKIP_IF_SANITIZED();
	HostRoot r;
	r.install_definition_programs();
	const std::string apt_conf = "/etc/apt/apt.conf.d";
	sandbox::make_dirs(r.root, apt_conf);
	r.put(image + "/lib/systemd/system/foo.service", "[Service]\nExecStart=/usr/sbin/food\n");
	r.put(host_service, "#!/bin/sh\nexit 0\n", 0755);
	sandbox::Options o = as_nobody();
	struct rlimit core, stack;
	ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
	ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
	o.limits = {{RLIMIT_CORE, core.rlim_max, core.rlim_max},
	            {RLIMIT_STACK, 16 << 10, stack.rlim_max}};
	o.cwd = apt_conf;
	sandbox::Result res = r.run("service", {"foo", "start"}, o);
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_NE(r.slurp("/lib/systemd/system/foo.service").find(wrap_marker), std::string::npos);
	EXPECT_EQ(r.slurp(image + "/upstart-converters.log"),
	          "systemd-service-converter: wrote /lib/systemd/system/foo.service\n");
	for (const std::string &dir : {apt_conf, std::string("/")}) {
		DIR *d = opendir(r.at(dir).c_str());
		ASSERT_NE(d, nullptr);
		while (struct dirent *e = readdir(d))
			EXPECT_EQ(std::string(e->d_name).rfind("core", 0), std::string::npos)
			    << dir << "/" << e->d_name;
		closedir(d);
	}
}

// The real converter and cleaner, run as root for a caller who set a
// small file size limit, its own group and umask 000: the host's init
// script is written whole, root's, and no temporary file is left; it is
// removed again when the guest's goes.
TEST(SetUserId, RealConvertersRunForACaller)
{
	REQUIRE_SANDBOX();
	SKIP_IF_SANITIZED();
	HostRoot r;
	r.install_definition_programs();
	r.put(image + "/etc/init.d/foo",
	      "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: foo\n### END INIT INFO\n"
	      "echo \"guest foo $*\"\n",
	      0755);
	r.put("/etc/init.d/placeholder", "#!/bin/sh\n");
	// The host's tool runs with the caller's limit: one that writes nothing.
	r.put(host_service, "#!/bin/sh\nexit 0\n", 0755);
	sandbox::Options o = as_nobody();
	o.groups = {100};
	o.umask = 0;
	o.limits = {{RLIMIT_FSIZE, 64, RLIM_INFINITY}};
	sandbox::Result res = r.run("service", {"foo", "start"}, o);
	EXPECT_EQ(res.code(), 0) << res.err;
	std::string script = r.slurp("/etc/init.d/foo");
	EXPECT_GT(script.size(), 64u);
	EXPECT_NE(script.find(wrap_marker), std::string::npos) << script;
	struct stat st = r.status("/etc/init.d/foo");
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_gid, 0u);
	EXPECT_EQ(st.st_mode & 022, 0u);
	DIR *dir = opendir(r.at("/etc/init.d").c_str());
	ASSERT_NE(dir, nullptr);
	Args names;
	while (struct dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			names.push_back(e->d_name);
	closedir(dir);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, Args({"foo", "placeholder"}));
	EXPECT_EQ(r.status(image + "/upstart-converters.log").st_gid, 0u);

	r.remove(image + "/etc/init.d/foo");
	res = r.run("service", {"foo", "stop"}, o);
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_FALSE(r.exists("/etc/init.d/foo"));
}

} // namespace
