// The delegated road in memory: the files it asks about, the order of its
// steps and where it stops, for the verdicts and the converters and
// cleaners that are due. No file system, no privilege.
#include "delegated_road.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{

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
};

const road_rule_t service_rule = {&control_verbs, -1, false, false};
const road_rule_t initctl_rule = {&control_verbs, +1, true, false};
const road_rule_t update_rule = {&update_rc_verbs, -1, false, true};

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

// The fact gathering of the three systems for service foo that has
// nothing anywhere: each host path, then its guest path, in the order the
// systems are checked.
const std::vector<std::string> nothing_found = {
    "exists /etc/init/foo.conf",
    "exists " + root + "/etc/init/foo.conf",
    "exists /etc/init.d/foo",
    "exists " + root + "/etc/init.d/foo",
    "exists /lib/systemd/system/foo.service",
    "exists " + root + "/lib/systemd/system/foo.service",
};

std::vector<std::string>
join(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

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
	EXPECT_EQ(steps, std::vector<std::string>({
	                     "raise",
	                     "exists /etc/init/foo.sh.conf",
	                     "exists " + root + "/etc/init/foo.sh.conf",
	                     "exists /etc/init.d/foo.sh",
	                     "exists " + root + "/etc/init.d/foo.sh",
	                     "exists /lib/systemd/system/foo.service",
	                     "exists " + root + "/lib/systemd/system/foo.service",
	                     "read /lib/systemd/system/foo.service",
	                     "mtime " + root + "/lib/systemd/system/foo.service",
	                     "systemd-service-converter foo.sh",
	                     "restore",
	                     "forward",
	                 }));

	// Nor of the host's own definition: a guest's that cannot be examined
	// must not end the request then.
	files = {{"/etc/init.d/foo", {false, 100, 0}}, {root + "/etc/init.d/foo", {false, 0, 200}}};
	EXPECT_EQ(follow(service_rule, {"service", "foo", "start"}), ROAD_FORWARDED);
	EXPECT_EQ(steps, std::vector<std::string>({
	                     "raise",
	                     "exists /etc/init/foo.conf",
	                     "exists " + root + "/etc/init/foo.conf",
	                     "exists /etc/init.d/foo",
	                     "exists " + root + "/etc/init.d/foo",
	                     "read /etc/init.d/foo",
	                     "exists /lib/systemd/system/foo.service",
	                     "exists " + root + "/lib/systemd/system/foo.service",
	                     "warn foo",
	                     "restore",
	                     "forward",
	                 }));
}

bool
is_fact(const std::string &step)
{
	return step.compare(0, 7, "exists ") == 0 || step.compare(0, 5, "read ") == 0 ||
	       step.compare(0, 6, "mtime ") == 0;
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
	     guest,
	     ROAD_REFUSED,
	     {"refuse foo"}},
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
	     {"guest-service-converter foo", "restore", "forward"}},
	    {"host's own SysV script alone",
	     service_rule,
	     none,
	     own,
	     none,
	     ROAD_FORWARDED,
	     {"restore", "forward"}},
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
	    {"a SysV cleaner ends the road",
	     service_rule,
	     gone,
	     gone,
	     gone,
	     ROAD_CLEANED,
	     {"guest-service-cleaner foo"}},
	    {"converters due before a cleaner run",
	     service_rule,
	     gone,
	     guest,
	     stale,
	     ROAD_CLEANED,
	     {"guest-service-converter foo", "upstart-service-cleaner foo"}},
	    {"the systemd cleaner last",
	     service_rule,
	     guest,
	     none,
	     gone,
	     ROAD_CLEANED,
	     {"upstart-service-converter foo", "systemd-service-cleaner foo"}},
	};
	for (const Case &c : cases) {
		files.clear();
		place("/etc/init/foo.conf", c.upstart);
		place("/etc/init.d/foo", c.sysv);
		place("/lib/systemd/system/foo.service", c.systemd);
		// initctl names the service after its verb, the others before it.
		std::vector<std::string> args = {"tool", "foo", "start"};
		if (c.rule.name_offset > 0)
			args = {"tool", "start", "foo"};
		EXPECT_EQ(follow(c.rule, args), c.end) << c.name;
		// The facts come first, raised; whatever runs comes after them.
		ASSERT_FALSE(steps.empty()) << c.name;
		EXPECT_EQ(steps.front(), "raise") << c.name;
		size_t facts = 1;
		while (facts < steps.size() && is_fact(steps[facts]))
			facts++;
		EXPECT_EQ(std::vector<std::string>(steps.begin() + (long)facts, steps.end()),
		          c.acts)
		    << c.name;
	}
}

} // namespace
