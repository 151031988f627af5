// The identity a front end gets: taken in a child of the test as root,
// then read back as the kernel has it, and tried against a way back.
#include "route_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs route_take_identity in a child and returns what the child then
// is: "RUID EUID SUID / RGID EGID SGID / GROUPS... / root again: yes|no".
std::string
identity_taken(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
	int p[2];
	if (pipe(p) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		char out[512];
		if (!route_take_identity(uid, gid, groups.data(), groups.size())) {
			int n = snprintf(out, sizeof out, "refused: %m");
			(void)!write(p[1], out, (size_t)n);
			_exit(0);
		}
		uid_t ru, eu, su;
		gid_t rg, eg, sg;
		getresuid(&ru, &eu, &su);
		getresgid(&rg, &eg, &sg);
		int n = snprintf(out, sizeof out, "%u %u %u / %u %u %u /", ru, eu, su, rg, eg, sg);
		gid_t have[64];
		int count = getgroups(64, have);
		for (int i = 0; i < count; i++)
			n += snprintf(out + n, sizeof out - (size_t)n, " %u", have[i]);
		// What a saved ID of root's would allow: becoming root again.
		bool back = setresuid(0, 0, 0) == 0 || setresgid(0, 0, 0) == 0;
		n += snprintf(out + n, sizeof out - (size_t)n, " / root again: %s",
		              back ? "yes" : "no");
		(void)!write(p[1], out, (size_t)n);
		_exit(0);
	}
	close(p[1]);
	std::string got;
	char buf[512];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		got.append(buf, (size_t)n);
	close(p[0]);
	int status;
	waitpid(pid, &status, 0);
	return got;
}

TEST(RouteIdentity, EveryIdOfTheCallersAndNoWayBack)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, whose identity it gives up";
	const struct {
		uid_t uid;
		gid_t gid;
		std::vector<gid_t> groups;
		std::string want;
	} cases[] = {
	    {65534, 65534, {}, "65534 65534 65534 / 65534 65534 65534 / / root again: no"},
	    {1000, 100, {4, 24}, "1000 1000 1000 / 100 100 100 / 4 24 / root again: no"},
	    // The guest's root is the host's: nothing to give up, all kept.
	    {0, 0, {0}, "0 0 0 / 0 0 0 / 0 / root again: yes"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(identity_taken(c.uid, c.gid, c.groups), c.want) << c.uid;
}

// The caller's IDs as the host reports them, as the front end gets them:
// only the guest's root, the range's first ID, is root; the guest's other
// IDs are the host's nobody.
TEST(RouteCallerIdentity, OnlyTheGuestsRootIsRoot)
{
	const id_range r = id_range_of_slot(1);
	const unsigned f = r.first, n = ROUTE_GUEST_USER_ID;
	struct Case {
		const char *what;
		bool has_range;
		uid_t uid;
		gid_t gid;
		std::vector<gid_t> groups;
		uid_t want_uid;
		gid_t want_gid;
		std::vector<gid_t> want_groups;
	} cases[] = {
	    {"the guest's root", true, f, f, {f, f + 4}, 0, 0, {0, n}},
	    {"the guest's root in another group", true, f, f + 100, {}, 0, n, {}},
	    {"a guest user", true, f + 1000, f + 1000, {f + 1000, f + 27}, n, n, {n, n}},
	    // The guest's root group gives a user of the guest no root group.
	    {"a guest user in the root group", true, f + 1000, f, {f}, n, n, {n}},
	    {"the guest's nobody", true, f + 65534, f + 65534, {}, n, n, {}},
	    {"the host's root", true, 0, 0, {0}, 0, 0, {0}},
	    {"a host user", true, 1000, 1000, {1000, 0}, 1000, 1000, {1000, 0}},
	    {"another image's root", true, f - 65536, f - 65536, {}, f - 65536, f - 65536, {}},
	    {"the first ID past the range", true, f + 65536, f, {f}, f + 65536, n, {n}},
	    {"an image without a range", false, f, f, {f}, f, f, {f}},
	};
	for (const Case &c : cases) {
		uid_t uid = c.uid;
		gid_t gid = c.gid;
		std::vector<gid_t> groups = c.groups;
		route_caller_identity(c.has_range ? &r : nullptr, &uid, &gid, groups.data(),
		                      groups.size());
		EXPECT_EQ(uid, c.want_uid) << c.what;
		EXPECT_EQ(gid, c.want_gid) << c.what;
		EXPECT_EQ(groups, c.want_groups) << c.what;
	}
}

} // namespace
