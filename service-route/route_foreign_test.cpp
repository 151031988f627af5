// The route from a shell inside an arm64 guest: the guest-side program is
// a host program, which the kernel runs natively inside the foreign guest,
// and the front end it reaches runs the guest's own arm64 tools again.
#include "route_root.h"

namespace
{

TEST(RouteForeign, GuestToolsReachTheFrontEndsFromAnArm64Guest)
{
	REQUIRE_FOREIGN_GUEST();
#ifdef KORVANE_SANITIZED
	GTEST_SKIP()
	    << "the sanitizer build's svcbridge-route is linked dynamically, and the arm64 "
	       "guest holds no libraries of this machine's architecture for it";
#endif
	RouteRoot r(true);
	r.start_daemon();
	// With no init system in the guest, its invoke-rc.d acts only where a
	// policy-rc.d allows it.
	r.put(image + "/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n", 0755);
	// An init script of the guest's, which the guest's own tools run.
	r.put(image + "/etc/init.d/korvtest",
	      "#!/bin/sh\necho \"korvtest $1 as $(id -u) on $(uname -m)\"\nexit 3\n", 0755);
	struct Case {
		std::string script, out;
		int code;
	} cases[] = {
	    {"service korvtest status", "korvtest status as 0 on aarch64\n", 3},
	    {"invoke-rc.d korvtest status", "korvtest status as 0 on aarch64\n", 3},
	};
	for (const Case &c : cases) {
		sandbox::Result res = r.guest(c.script);
		EXPECT_EQ(res.out, c.out) << c.script << "\n" << res.err;
		EXPECT_EQ(res.code(), c.code) << c.script << "\n" << res.err;
	}
}

} // namespace
