// The delegated road in memory: the files it asks about, the order of its
// steps and where it stops, for the verdicts and the converters and
// cleaners that are due. No file system, no privilege.
#include "delegated_road.h"
#include "request_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string root = "/opt/korvane/images/debian-8/";

// The world the road sees: files by path, with whether a host definition
// holds the marker and its two times.
struct File {
	bool wrapped;
	time_t ctime, mtime;
};
std::map<std::string, File> files;
// Every step the road took, in order.
std::vector<std::string> steps;

void
take(const std::string &step)
{
	steps.push_back(step);
}

const road_ops_t in_memory = {
    [](int, char **) { take("guest tool"); },
    [](char **) { take("forward"); },
    [] { take("raise"); },
    [] { take("restore"); },
    [](const char *path) {
	    take(std::string("exists ") + path);
	    return files.count(path) != 0;
    },
    [](const char *path, time_t *ctime) {
	    take(std::string("read ") + path);
	    *ctime = files.at(path).ctime;
	    return files.at(path).wrapped;
    },
    [](const char *path) {
	    take(std::string("mtime ") + path);
	    return files.at(path).mtime;
    },
    [](const char *name) { take(std::string("refuse ") + name); },
    [](const char *name) { take(std::string("warn ") + name); },
    [](const init_system &sys, const char *name) { take(sys.converter + std::string(" ") + name); },
    [](const init_system &sys, const char *name) { take(sys.cleaner + std::string(" ") + name); },
    [](const init_system &sys, const char *name) {
	    take(std::string("stop ") + sys.name + " " + name);
    },
};

// The rules are the front ends' own, from the table of request kinds.
const road_rule_t &service_rule = find_request_kind(REQ_SERVICE)->road;
const road_rule_t &invoke_rule = find_request_kind(REQ_INVOKE_RC_D)->road;
const road_rule_t &initctl_rule = find_request_kind(REQ_INITCTL)->road;
const road_rule_t &update_rule = find_request_kind(REQ_UPDATE_RC_D)->road;

road_end_t
follow(const road_rule_t &rule, std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	steps.clear();
	return follow_delegated_road(in_memory, rule, root.c_str(), (int)args.size(), argv.data());
}

// Where the host's systemd also has units of its own: looked for after
// the host's and the guest's unit.
std::vector<std::string>
own_units(const std::string &file)
{
	return {"exists /etc/systemd/system/" + file, "exists /run/systemd/system/" + file,
	        "exists /usr/local/lib/systemd/system/" + file,
	        "exists /usr/lib/systemd/system/" + file};
}

std::vector<std::string>
join(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The steps written short: "checks of NAME" for the host's and the
// guest's Upstart job and init script of service NAME, "checks of
// UNIT.service" for the host's and the guest's unit.
std::vector<std::string>
expand(const std::vector<std::string> &short_steps)
{
	std::vector<std::string> out;
	for (const std::string &step : short_steps) {
		if (step.compare(0, 10, "checks of ") != 0) {
			out.push_back(step);
			continue;
		}
		std::string name = step.substr(10);
		std::vector<std::string> paths = {"/etc/init/" + name + ".conf",
		                                  "/etc/init.d/" + name};
		if (name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0)
			paths = {"/lib/systemd/system/" + name};
		for (const std::string &p : paths)
			out.insert(out.end(), {"exists " + p, "exists " + root + p});
	}
	return out;
}

// The fact gathering of the three systems for service foo that has
// nothing anywhere: each host path, then its guest path, in the order the
// systems are checked.
const std::vector<std::string> nothing_found = join(
    {
        "exists /etc/init/foo.conf",
        "exists " + root + "/etc/init/foo.conf",
        "exists /etc/init.d/foo",
        "exists " + root + "/etc/init.d/foo",
        "exists /lib/systemd/system/foo.service",
        "exists " + root + "/lib/systemd/system/foo.service",
    },
    own_units("foo.service"));

TEST(DelegatedRoad, RequestWithoutAServiceGoesToTheHostAtOnce)
{
	files.clear();
	for (std::vector<std::string> args : {std::vector<std::string>{"service", "--status-all"},
	                                      {"service", "../foo", "start"}}) {
		EXPECT_EQ(follow(service_rule, args), ROAD_FORWARDED);
		EXPECT_EQ(steps, std::vector<std::string>({"forward"}));
	}
	// The guest's tool comes first even then.
	EXPECT_EQ(follow(update_rule, {"update-rc.d", "-h"}), ROAD_FORWARDED);
	EXPECT_EQ(steps, std::vector<std::string>({"guest tool", "forward"}));
}

TEST(DelegatedRoad, FactsAreGatheredRaisedAndTheHostToolComesLast)
{
	files.clear();
	EXPECT_EQ(follow(service_rule, {"service", "foo", "start"}), ROAD_FORWARDED);
	EXPECT_EQ(steps, join(join({"raise"}, nothing_found), {"restore", "forward"}));

	// update-rc.d: the guest's tool first, and no host tool after it.
	EXPECT_EQ(follow(update_rule, {"update-rc.d", "foo", "defaults"}),
	          ROAD_GUEST_TOOL_ANSWERED);
	EXPECT_EQ(steps, join(join({"guest tool", "raise"}, nothing_found), {"restore"}));

	// The systemd unit of foo.sh is foo.service; the times are read only
	// of a wrapper whose guest definition is there.
	files = {{"/lib/systemd/system/foo.service", {true, 100, 0}},
	         {root + "/lib/systemd/system/foo.service", {false, 0, 200}}};
	EXPECT_EQ(follow(service_rule, {"service", "foo.sh", "start"}), ROAD_FORWARDED);
	EXPECT_EQ(steps, expand(join(join(
	                                 {
	                                     "raise",
	                                     "checks of foo.sh",
	                                     "checks of foo.service",
	                                     "read /lib/systemd/system/foo.service",
	                                 },
	                                 own_units("foo.service")),
	                             {
	                                 "mtime " + root + "/lib/systemd/system/foo.service",
	                                 "systemd-service-converter foo.sh",
	                                 "restore",
	                                 "forward",
	                             })));

	// An instance's template of the host's own counts, in any of the
	// directories; one made for the guest does not.
	files = {{"/lib/systemd/system/getty@.service", {true, 0, 0}},
	         {"/usr/lib/systemd/system/getty@.service", {false, 0, 0}}};
	EXPECT_EQ(follow(service_rule, {"service", "getty@tty1", "stop"}), ROAD_REFUSED);
	EXPECT_EQ(steps, expand(join(join(
	                                 {
	                                     "raise",
	                                     "checks of getty@tty1",
	                                     "checks of getty@tty1.service",
	                                 },
	                                 own_units("getty@tty1.service")),
	                             {
	                                 "exists /lib/systemd/system/getty@.service",
	                                 "read /lib/systemd/system/getty@.service",
	                                 "exists /etc/systemd/system/getty@.service",
	                                 "exists /run/systemd/system/getty@.service",
	                                 "exists /usr/local/lib/systemd/system/getty@.service",
	                                 "exists /usr/lib/systemd/system/getty@.service",
	                                 "read /usr/lib/systemd/system/getty@.service",
	                                 "refuse getty@tty1",
	                             })));

	// Nor of the host's own definition: a guest's that cannot be examined
	// must not end the request then.
	files = {{"/etc/init.d/foo", {false, 100, 0}}, {root + "/etc/init.d/foo", {false, 0, 200}}};
	EXPECT_EQ(follow(service_rule, {"service", "foo", "start"}), ROAD_FORWARDED);
	EXPECT_EQ(steps, expand(join(join(
	                                 {
	                                     "raise",
	                                     "checks of foo",
	                                     "read /etc/init.d/foo",
	                                     "checks of foo.service",
	                                 },
	                                 own_units("foo.service")),
	                             {"warn foo", "restore", "forward"})));
}

bool
is_fact(const std::string &step)
{
	return step.compare(0, 7, "exists ") == 0 || step.compare(0, 5, "read ") == 0 ||
	       step.compare(0, 6, "mtime ") == 0;
}

// The steps after "raise" and the facts gathered raised.
std::vector<std::string>
acts_after_facts()
{
	size_t facts = 1;
	while (facts < steps.size() && is_fact(steps[facts]))
		facts++;
	return std::vector<std::string>(steps.begin() + (long)std::min(facts, steps.size()),
	                                steps.end());
}

// Where each system's definition of foo is, host and guest.
struct Side {
	enum { NONE, OWN, WRAPPED, STALE } host;
	bool guest;
};

void
place(const char *host_path, Side side)
{
	std::string guest_path = root + host_path;
	// A stale wrapper was written before the guest's definition changed.
	if (side.host != Side::NONE)
		files[host_path] = {side.host != Side::OWN, 100, 0};
	if (side.guest)
		files[guest_path] = {false, 0, side.host == Side::STALE ? 200 : 50};
}

TEST(DelegatedRoad, VerdictsAndTheProgramsThatRun)
{
	const Side none = {Side::NONE, false}, guest = {Side::NONE, true}, own = {Side::OWN, false},
	           both = {Side::OWN, true}, gone = {Side::WRAPPED, false},
	           current = {Side::WRAPPED, true}, stale = {Side::STALE, true};
	struct Case {
		const char *name;
		const road_rule_t &rule;
		Side upstart, sysv, systemd;
		road_end_t end;
		// The steps after the facts were gathered.
		std::vector<std::string> acts;
		bool own_unit_in_etc = false;
	} cases[] = {
	    {"nothing to do",
	     service_rule,
	     none,
	     current,
	     none,
	     ROAD_FORWARDED,
	     {"restore", "forward"}},
	    {"host's own Upstart job and SysV script",
	     service_rule,
	     own,
	     own,
	     none,
	     ROAD_REFUSED,
	     {"refuse foo"}},
	    {"host's own Upstart job and SysV script, guest's unit",
	     service_rule,
	     own,
	     own,
	     guest,
	     ROAD_FORWARDED,
	     {"warn foo", "systemd-service-converter foo", "restore", "forward"}},
	    {"host's own Upstart job alone is the host's for initctl",
	     initctl_rule,
	     own,
	     guest,
	     none,
	     ROAD_REFUSED,
	     {"refuse foo"}},
	    {"host's own Upstart job, guest's SysV script",
	     service_rule,
	     own,
	     guest,
	     none,
	     ROAD_FORWARDED,
	     {"warn foo", "guest-service-converter foo", "restore", "forward"}},
	    {"host's own SysV script alone",
	     service_rule,
	     none,
	     own,
	     none,
	     ROAD_REFUSED,
	     {"refuse foo"}},
	    {"host's own unit alone", service_rule, none, none, own, ROAD_REFUSED, {"refuse foo"}},
	    {"host's own unit in the administrator's directory",
	     service_rule,
	     none,
	     none,
	     none,
	     ROAD_REFUSED,
	     {"refuse foo"},
	     true},
	    {"host's own unit there, and a stale wrapper: neither made again nor run",
	     service_rule,
	     none,
	     guest,
	     stale,
	     ROAD_FORWARDED,
	     {"warn foo", "guest-service-converter foo", "restore", "forward"},
	     true},
	    {"Upstart job on both sides",
	     service_rule,
	     both,
	     none,
	     guest,
	     ROAD_FORWARDED,
	     {"warn foo", "systemd-service-converter foo", "restore", "forward"}},
	    {"SysV script on both sides",
	     service_rule,
	     none,
	     both,
	     none,
	     ROAD_FORWARDED,
	     {"warn foo", "restore", "forward"}},
	    {"SysV script on both sides does not count for initctl",
	     initctl_rule,
	     guest,
	     both,
	     none,
	     ROAD_FORWARDED,
	     {"upstart-service-converter foo", "restore", "forward"}},
	    {"every converter, SysV first",
	     service_rule,
	     guest,
	     stale,
	     guest,
	     ROAD_FORWARDED,
	     {"guest-service-converter foo", "upstart-service-converter foo",
	      "systemd-service-converter foo", "restore", "forward"}},
	    {"initctl leaves the SysV script alone",
	     initctl_rule,
	     stale,
	     gone,
	     none,
	     ROAD_FORWARDED,
	     {"upstart-service-converter foo", "restore", "forward"}},
	    {"every cleaner that is due, in one request",
	     service_rule,
	     gone,
	     gone,
	     gone,
	     ROAD_FORWARDED,
	     {"guest-service-cleaner foo", "upstart-service-cleaner foo",
	      "systemd-service-cleaner foo", "restore", "forward"}},
	    {"converters and cleaners in the acting order",
	     service_rule,
	     gone,
	     guest,
	     stale,
	     ROAD_FORWARDED,
	     {"guest-service-converter foo", "upstart-service-cleaner foo",
	      "systemd-service-converter foo", "restore", "forward"}},
	    {"the purge's update-rc.d remove: every cleaner, no host tool",
	     update_rule,
	     none,
	     gone,
	     gone,
	     ROAD_GUEST_TOOL_ANSWERED,
	     {"guest-service-cleaner foo", "systemd-service-cleaner foo", "restore"}},
	};
	for (const Case &c : cases) {
		files.clear();
		place("/etc/init/foo.conf", c.upstart);
		place("/etc/init.d/foo", c.sysv);
		place("/lib/systemd/system/foo.service", c.systemd);
		if (c.own_unit_in_etc)
			files["/etc/systemd/system/foo.service"] = {false, 0, 0};
		// initctl names the service after its verb, the others before it.
		std::vector<std::string> args = {"tool", "foo",
		                                 &c.rule == &update_rule ? "remove" : "start"};
		if (c.rule.name_offset > 0)
			args = {"tool", "start", "foo"};
		EXPECT_EQ(follow(c.rule, args), c.end) << c.name;
		// The facts come first, raised; whatever runs comes after them.
		ASSERT_FALSE(steps.empty()) << c.name;
		if (c.rule.guest_tool_first) {
			EXPECT_EQ(steps.front(), "guest tool") << c.name;
			steps.erase(steps.begin());
		}
		EXPECT_EQ(steps.front(), "raise") << c.name;
		EXPECT_EQ(acts_after_facts(), c.acts) << c.name;
	}
}

// A stop that leaves native units to the guest's own systemd tools, as a
// package's maintainer scripts ask for it, stops the host's unit made for
// the guest: those tools never reach the host. Nothing else does.
TEST(DelegatedRoad, StopThatSkipsNativeUnitsStopsTheGuestsUnit)
{
	const Side guest = {Side::NONE, true}, own = {Side::OWN, false},
	           gone = {Side::WRAPPED, false}, current = {Side::WRAPPED, true},
	           stale = {Side::STALE, true};
	const Args skip_stop = {"invoke-rc.d", "--skip-systemd-native", "foo", "stop"};
	struct Case {
		const char *name;
		const road_rule_t &rule;
		Args args;
		Side sysv, systemd;
		std::vector<std::string> acts;
	} cases[] = {
	    {"the unit made for the guest",
	     invoke_rule,
	     skip_stop,
	     current,
	     current,
	     {"stop systemd foo", "restore", "forward"}},
	    {"made again first",
	     invoke_rule,
	     skip_stop,
	     guest,
	     stale,
	     {"guest-service-converter foo", "systemd-service-converter foo", "stop systemd foo",
	      "restore", "forward"}},
	    {"a unit being cleaned is stopped by its cleaner",
	     invoke_rule,
	     skip_stop,
	     current,
	     gone,
	     {"systemd-service-cleaner foo", "restore", "forward"}},
	    {"not without the option",
	     invoke_rule,
	     {"invoke-rc.d", "foo", "stop"},
	     current,
	     current,
	     {"restore", "forward"}},
	    {"not for a start",
	     invoke_rule,
	     {"invoke-rc.d", "--skip-systemd-native", "foo", "start"},
	     current,
	     current,
	     {"restore", "forward"}},
	    {"not the host's own unit",
	     invoke_rule,
	     skip_stop,
	     current,
	     own,
	     {"warn foo", "restore", "forward"}},
	    {"not for a tool without the option",
	     service_rule,
	     {"service", "--skip-systemd-native", "foo", "stop"},
	     current,
	     current,
	     {"restore", "forward"}},
	};
	for (const Case &c : cases) {
		files.clear();
		place("/etc/init.d/foo", c.sysv);
		place("/lib/systemd/system/foo.service", c.systemd);
		EXPECT_EQ(follow(c.rule, c.args), ROAD_FORWARDED) << c.name;
		EXPECT_EQ(acts_after_facts(), c.acts) << c.name;
	}
}

} // namespace
