// Bad input and broken surroundings, end to end: each gets a clear error or
// the behaviour the front ends promise, never a crash or a lost effect.
#include "bridge_root.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string sysv_converter = integration + "guest-service-converter";
const std::string sysv_cleaner = integration + "guest-service-cleaner";

// Names that are no single file name go to the host's tool untouched; an
// odd but proper file name is handled like any other. A name with a
// control character has a guest definition here, so that it would be
// converted if it were taken for a file name.
TEST(Faults, ServiceNamesThatAreNoFileNames)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	r.put("/etc/init.d/placeholder", "#!/bin/sh\n"); // /etc/init.d exists
	r.put(image + "/etc/init.d/placeholder", "#!/bin/sh\n");
	const std::vector<std::string> controls = {"two\nlines", "tab\there", "bell\x07",
	                                           "del\x7f"};
	for (const std::string &name : controls)
		r.put(image + "/etc/init.d/" + name, "#!/bin/sh\n");
	std::vector<std::string> names = {"", ".", ".."};
	names.insert(names.end(), controls.begin(), controls.end());
	for (const std::string &name : names) {
		size_t before = r.records(host_service).size();
		sandbox::Result res = r.run("service", {name, "start"});
		EXPECT_EQ(res.code(), 0) << "name '" << name << "': " << res.err;
		std::vector<sandbox::Record> host = r.records(host_service);
		ASSERT_EQ(host.size(), before + 1) << name;
		EXPECT_EQ(host.back().argv, Args({"service", name, "start"}));
		EXPECT_TRUE(r.records(sysv_converter).empty()) << name;
	}

	const std::string odd = "caf\xc3\xa9 -x";
	r.put(image + "/etc/init.d/" + odd, "#!/bin/sh\n");
	sandbox::Result res = r.run("invoke-rc.d", {odd, "restart"});
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> conv = r.records(sysv_converter);
	ASSERT_EQ(conv.size(), 1u);
	EXPECT_EQ(conv[0].argv, Args({"guest-service-converter", odd}));
	ASSERT_EQ(r.records(host_invoke).size(), 1u);
	EXPECT_EQ(r.records(host_invoke)[0].argv, Args({"invoke-rc.d", odd, "restart"}));
}

TEST(Faults, ThreeHundredArgumentsReachTheHostToolUnchanged)
{
	REQUIRE_SANDBOX();
	DelegatingRoot r;
	Args args = {"foo", "start"};
	for (int i = 0; i < 298; i++)
		args.push_back("extra-" + std::to_string(i));
	sandbox::Result res = r.run("service", args);
	EXPECT_EQ(res.code(), 0) << res.err;
	std::vector<sandbox::Record> host = r.records(host_service);
	ASSERT_EQ(host.size(), 1u);
	Args expected = {"service"};
	expected.insert(expected.end(), args.begin(), args.end());
	EXPECT_EQ(host[0].argv, expected);
}

// Definitions and configurations that cannot be read end the request with
// the reader's message: nothing is converted, cleaned or forwarded.
TEST(Faults, UnreadableFilesEndTheRequest)
{
	REQUIRE_SANDBOX();
	const sandbox::Options nobody = as_nobody();
	const struct Case {
		const char *name;
		std::string path; // made unreadable or a directory
		bool directory;
		sandbox::Options opts;
		std::string message; // the start of what the front end says
	} cases[] = {
	    {"host job file unreadable by the caller", "/etc/init.d/foo", false, nobody,
	     "service: Failed to open file /etc/init.d/foo: Permission denied\n"},
	    {"host job file is a directory",
	     "/etc/init.d/foo",
	     true,
	     {},
	     "service: Failed to map guest image configuration file"},
	    {"configuration unreadable by the caller", "/etc/korvane-guest.conf", false, nobody,
	     "service: Failed to open file /etc/korvane-guest.conf: Permission denied\n"},
	    {"configuration is a directory",
	     "/etc/korvane-guest.conf",
	     true,
	     {},
	     "service: Failed to map guest image configuration file"},
	};
	for (const Case &c : cases) {
		DelegatingRoot r;
		r.put(image + "/etc/init.d/foo", "#!/bin/sh\n");
		if (c.directory) {
			if (r.exists(c.path))
				r.remove(c.path);
			sandbox::make_dirs(r.root, c.path);
		} else {
			r.put(c.path, switch_on + "# " + wrap_marker + "\n", 0600);
		}
		sandbox::Result res = r.run("service", {"foo", "start"}, c.opts);
		EXPECT_EQ(res.code(), 1) << c.name;
		EXPECT_EQ(res.err.substr(0, c.message.size()), c.message)
		    << c.name << ": " << res.err;
		EXPECT_TRUE(r.records(host_service).empty()) << c.name;
		EXPECT_TRUE(r.records(guest_service).empty()) << c.name;
		EXPECT_TRUE(r.records(sysv_converter).empty()) << c.name;
		EXPECT_TRUE(r.records(sysv_cleaner).empty()) << c.name;
	}
}

// Requests keep coming while the configuration is replaced, again and
// again, by rename: each answers from one whole version of the file.
TEST(Faults, ConfigurationReplacedWhileRequestsRun)
{
	REQUIRE_SANDBOX();
	BridgeRoot r(switch_on);
	const std::string conf = sandbox::host_path(r.root, "/etc/korvane-guest.conf");
	const std::string on = conf + ".on", off = conf + ".off";
	pid_t replacer = fork();
	ASSERT_GE(replacer, 0);
	if (replacer == 0) {
		// Two versions, sizes more than a page apart, written anew and
		// renamed over the file, as an editor or a package manager would.
		const std::string texts[2] = {"#" + std::string(6000, '-') + "\n" + switch_on,
		                              switch_off};
		for (unsigned i = 0;; i++) {
			const std::string &tmp = i % 2 ? on : off;
			int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd < 0 || write(fd, texts[i % 2].data(), texts[i % 2].size()) < 0)
				_exit(1);
			close(fd);
			if (rename(tmp.c_str(), conf.c_str()) != 0)
				_exit(1);
		}
	}
	const int requests = 150;
	int failures = 0;
	for (int i = 0; i < requests; i++) {
		sandbox::Result res = r.run("service", {"foo", "status"});
		if (res.code() != 0) {
			failures++;
			ADD_FAILURE()
			    << "request " << i << ": status " << res.status << ": " << res.err;
		}
		if (failures > 3)
			break;
	}
	kill(replacer, SIGKILL);
	waitpid(replacer, nullptr, 0);
	size_t guest = r.records(guest_service).size(), host = r.records(host_service).size();
	EXPECT_EQ(guest + host, (size_t)requests);
	// Both versions were seen, or the test did not test the race.
	EXPECT_GT(guest, 0u);
	EXPECT_GT(host, 0u);
}

// Programs that cannot be run, or that are killed: the request ends with a
// clear message, or the front end's process ends as the program did.
TEST(Faults, ProgramsThatCannotRunOrAreKilled)
{
	REQUIRE_SANDBOX();
	const struct Case {
		const char *name;
		std::string conf;
		std::string program; // made non-executable, or killed
		bool killed;
		std::string host_file; // a wrapper on the host, so that a cleaner is due
		std::string message;   // what the front end says
		int code;              // its exit status, or -signal
		bool host_tool_runs;
	} cases[] = {
	    {"wrapper not executable", switch_off, "/opt/korvane/bin/hxr_wrapper", false, "",
	     "service: Failed to invoke guest service: Permission denied\n", 1, false},
	    {"converter not executable", switch_on, sysv_converter, false, "", "", 0, true},
	    // A cleaner is waited for like a converter: the request goes on.
	    {"cleaner not executable", switch_on, sysv_cleaner, false, "/etc/init.d/gone",
	     "service: Failed to remove SysV service: Permission denied\n", 0, true},
	    {"host tool not executable", switch_on, host_service, false, "",
	     "service: Failed to forward Upstart request: Permission denied\n", 1, false},
	    {"cleaner killed", switch_on, sysv_cleaner, true, "/etc/init.d/gone", "", 0, true},
	    {"host tool killed", switch_on, host_service, true, "", "", -SIGTERM, true},
	};
	for (const Case &c : cases) {
		DelegatingRoot r;
		r.put("/etc/korvane-guest.conf", c.conf);
		std::string service = c.host_file.empty() ? "foo" : "gone";
		if (c.host_file.empty())
			r.put(image + "/etc/init.d/foo", "#!/bin/sh\n");
		else
			r.put(c.host_file, "#!/bin/sh\n# " + wrap_marker + "\n");
		if (c.killed)
			sandbox::put_recorder(
			    r.root, c.program,
			    "signal " + std::to_string(c.code < 0 ? -c.code : SIGKILL) + "\n");
		else
			chmod(sandbox::host_path(r.root, c.program).c_str(), 0644);
		sandbox::Result res = r.run("service", {service, "start"});
		if (c.code >= 0)
			EXPECT_EQ(res.code(), c.code) << c.name << ": " << res.err;
		else
			EXPECT_EQ(res.signal(), -c.code) << c.name << ": status " << res.status;
		EXPECT_EQ(res.err, c.message) << c.name;
		EXPECT_EQ(r.records(host_service).size(), c.host_tool_runs ? 1u : 0u) << c.name;
	}
}

// A descriptor the caller hands in reaches every program the front end
// starts; none of the front end's own does (configuration, job files, the
// converters log, the null device).
TEST(Faults, OnlyTheCallersDescriptorsReachStartedPrograms)
{
	REQUIRE_SANDBOX();
	int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(passed, 3);
	sandbox::Options opts;
	opts.extra_fds = {passed};
	const std::vector<int> expected = {0, 1, 2, passed};

	BridgeRoot off;
	EXPECT_EQ(off.run("service", {"foo", "status"}, opts).code(), 0);
	ASSERT_EQ(off.records(guest_service).size(), 1u);
	EXPECT_EQ(off.records(guest_service)[0].fds, expected) << "guest tool";

	DelegatingRoot on;
	on.put(image + "/etc/init.d/foo", "#!/bin/sh\n");
	on.put("/etc/init/foo.conf", "# " + wrap_marker + "\n"); // its guest job is gone
	sandbox::Result res = on.run("service", {"foo", "start"}, opts);
	EXPECT_EQ(res.code(), 0) << res.err;
	ASSERT_EQ(on.records(sysv_converter).size(), 1u);
	EXPECT_EQ(on.records(sysv_converter)[0].fds, expected) << "converter";
	const std::string upstart_cleaner = integration + "upstart-service-cleaner";
	ASSERT_EQ(on.records(upstart_cleaner).size(), 1u);
	EXPECT_EQ(on.records(upstart_cleaner)[0].fds, expected) << "cleaner";

	ASSERT_EQ(on.records(host_service).size(), 1u);
	EXPECT_EQ(on.records(host_service)[0].fds, expected) << "host tool";
	close(passed);
}

} // namespace
