// The three front ends with delegation off on the arm64 guest: each runs
// the guest's own invoke-rc.d, update-rc.d or service through the real
// translator, and the guest tool's exit status is the front end's.
#include "foreign_root.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string integration = image + "/.korvane/upstart-integration/";

// An init script of the guest that keeps its state in a file and says on
// which machine it runs.
const std::string demo_script = R"sh(#!/bin/sh
### BEGIN INIT INFO
# Provides:          demo
# Required-Start:    $local_fs
# Required-Stop:     $local_fs
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: demo service
### END INIT INFO
case "$1" in
start)  touch /run/demo.state; echo "demo: started on $(uname -m)" ;;
stop)   rm -f /run/demo.state; echo "demo: stopped" ;;
status) if [ -e /run/demo.state ]; then echo "demo: running"; exit 0; fi
        echo "demo: not running"; exit 3 ;;
*)      echo "usage: demo start|stop|status" >&2; exit 2 ;;
esac
)sh";

TEST(FrontEndsOnForeignGuest, GuestToolsRunThroughTheTranslator)
{
	REQUIRE_FOREIGN_GUEST();
	std::string root = make_translator_root(true);
	sandbox::put_file(root, "/etc/korvane-guest.conf", "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\n");
	for (const auto &[tool, program] :
	     std::vector<std::pair<std::string, std::string>>{{"invoke-rc.d", "svcbridge-invoke"},
	                                                      {"update-rc.d", "svcbridge-update"},
	                                                      {"service", "svcbridge-service"}})
		sandbox::put_copy(root, integration + tool, sandbox::built(program));
	sandbox::put_file(root, image + "/etc/init.d/demo", demo_script, 0755);
	// The guest has no init system running: a policy that allows every
	// action lets its invoke-rc.d run the script, as on a booted guest.
	sandbox::put_file(root, image + "/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n", 0755);

	struct Case {
		Args argv;
		int code;
		std::string out_has, err_has;
	} cases[] = {
	    {{"update-rc.d", "demo", "defaults"}, 0, "", ""},
	    {{"update-rc.d", "nosuch", "defaults"}, 1, "", "/etc/init.d/nosuch"},
	    {{"service", "demo", "status"}, 3, "demo: not running", ""},
	    {{"service", "demo", "start"}, 0, "demo: started on aarch64", ""},
	    {{"invoke-rc.d", "demo", "status"}, 0, "demo: running", ""},
	    {{"invoke-rc.d", "demo", "stop"}, 0, "demo: stopped", ""},
	    {{"invoke-rc.d", "demo", "status"}, 3, "demo: not running", ""},
	    {{"service", "demo", "bogus"}, 2, "", "usage: demo start|stop|status"},
	};
	for (const Case &c : cases) {
		sandbox::Options opts;
		opts.pivot_root = true;
		sandbox::Result r = sandbox::run_as(root, integration + c.argv[0], c.argv,
		                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, opts);
		std::string what = c.argv[0] + " " + c.argv[1] + " " + c.argv[2];
		EXPECT_EQ(r.code(), c.code) << what << "\n" << r.out << r.err;
		EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << "\n" << r.out;
		EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << "\n" << r.err;
	}
	// The guest's update-rc.d made the guest's links, and only there.
	for (const char *link : {"/etc/rc2.d/S01demo", "/etc/rc0.d/K01demo"}) {
		struct stat st;
		EXPECT_EQ(lstat(sandbox::host_path(root, image + link).c_str(), &st), 0) << link;
		EXPECT_FALSE(sandbox::exists(root, link)) << link;
	}
}

} // namespace
