// korvane-image install in a guest that keeps its files by dpkg: the
// guest's own dpkg-divert (the guest's /usr is this machine's) puts the
// guest's invoke-rc.d, update-rc.d and service aside and the route's links
// take their places, so that a caller reaches the route whatever its search
// path, and the front ends, with delegation off, run the guest's own tools
// from where dpkg put them. check tells a broken link, and remove gives the
// guest its tools back.
#include "route_root.h"

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string libexec = KORVANE_LIBEXEC_DIR;
const std::string command = "/usr/sbin/korvane-image";
const std::string route_target = "../../.korvane/svcbridge-route";

// The guest's own tools: each says who ran it with what, and ends with a
// status of its own.
const std::string own_invoke = "echo \"guest invoke-rc.d as $(id -u): $*\"\nexit 5\n",
                  own_update = "print \"guest update-rc.d as $<: @ARGV\\n\"; exit 6;\n",
                  own_service = "#!/bin/sh\necho \"guest service as $(id -u): $*\"\nexit 3\n";

struct DivertRoot : RouteRoot {
	DivertRoot() : RouteRoot(false)
	{
		for (const char *program :
		     {"svcbridge-invoke", "svcbridge-update", "svcbridge-service",
		      "guest-service-converter", "upstart-service-converter",
		      "systemd-service-converter", "guest-service-cleaner",
		      "upstart-service-cleaner", "systemd-service-cleaner", "guest-exec",
		      "app-launcher-convert", "svcbridge-route"})
			sandbox::put_copy(root, libexec + "/" + program, sandbox::built(program));
		sandbox::put_copy(root, command, sandbox::built("korvane-image"));
		put(image + "/usr/sbin/invoke-rc.d", own_invoke, 0755);
		put(image + "/usr/sbin/update-rc.d", own_update, 0755);
		put(image + "/usr/sbin/service", own_service, 0755);
		// The guest's root's, as its package would leave them: the
		// guest's /usr is a mount of its own, which install does not shift.
		for (const char *tool : {"invoke-rc.d", "update-rc.d", "service"}) {
			std::string path = sandbox::host_path(root, image + "/usr/sbin/" + tool);
			if (lchown(path.c_str(), guest_first, guest_first) != 0)
				ADD_FAILURE() << sandbox::errtext("chown " + path);
		}
		// The guest's dpkg database, with nothing installed.
		put(image + "/var/lib/dpkg/status", "");
	}

	sandbox::Result admin(const Args &args) const
	{
		Args argv = {command};
		argv.insert(argv.end(), args.begin(), args.end());
		sandbox::Options opts;
		opts.pivot_root = true; // the translator runs the guest's dpkg-divert
		return sandbox::run(root, argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, opts);
	}

	std::string link_of(const std::string &path) const
	{
		char buf[4096];
		ssize_t n = readlink(sandbox::host_path(root, path).c_str(), buf, sizeof buf);
		return n > 0 ? std::string(buf, (size_t)n) : "";
	}
};

TEST(RouteDiverted, EveryCallerReachesTheRouteAndRemoveGivesTheToolsBack)
{
	REQUIRE_SANDBOX();
	DivertRoot r;
	sandbox::Result res = r.admin({"install", "debian-8"});
	ASSERT_EQ(res.code(), 0) << res.out << res.err;
	for (const std::string &tool : tools) {
		SCOPED_TRACE(tool);
		EXPECT_EQ(r.link_of(image + "/usr/sbin/" + tool), route_target);
		EXPECT_NE(res.out.find(image + "/usr/sbin/" + tool +
		                       ": the guest's own, diverted to /usr/sbin/" + tool +
		                       ".distrib"),
		          std::string::npos)
		    << res.out;
		EXPECT_NE(sandbox::slurp(r.root, image + "/var/lib/dpkg/diversions")
		              .find("/usr/sbin/" + tool + "\n/usr/sbin/" + tool + ".distrib\n:\n"),
		          std::string::npos);
	}
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/service.distrib"), own_service);
	res = r.admin({"install", "debian-8"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.out, "debian-8: installed already as asked; nothing changed\n");

	// By its absolute path, the tool is the route's: with no daemon there,
	// the request finds no one to take it.
	res = r.guest("/usr/sbin/service cron status");
	EXPECT_EQ(res.code(), 1);
	EXPECT_NE(res.err.find("cannot reach the host's service route"), std::string::npos)
	    << res.err;

	r.start_daemon();
	// Callers whose search path has no /usr/local/sbin, or who name the
	// tool: each reaches its front end, which with delegation off runs the
	// guest's own tool from where dpkg put it.
	struct Case {
		std::string script, out;
		int code;
	} cases[] = {
	    {"/usr/sbin/invoke-rc.d cron start", "guest invoke-rc.d as 0: cron start\n", 5},
	    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin; update-rc.d cron defaults",
	     "guest update-rc.d as 0: cron defaults\n", 6},
	    {"env -i /usr/sbin/service cron status", "guest service as 0: cron status\n", 3},
	    // A merged /usr: /sbin is a link to usr/sbin.
	    {"PATH=/sbin:/bin; service cron status", "guest service as 0: cron status\n", 3},
	    // The guest's search path finds the links in /usr/local/sbin, as
	    // before.
	    {"service cron status", "guest service as 0: cron status\n", 3},
	};
	for (const Case &c : cases) {
		res = r.guest(c.script);
		EXPECT_EQ(res.out, c.out) << c.script << "\n" << res.err;
		EXPECT_EQ(res.code(), c.code) << c.script << "\n" << res.err;
	}

	// check finds a diverted tool whose link is gone, leads elsewhere or
	// is a file, with a fix that works as typed; install does not replace
	// what is there.
	res = r.admin({"check", "debian-8"});
	EXPECT_NE(
	    res.out.find("ok    the guest's own invoke-rc.d, update-rc.d and service diverted"),
	    std::string::npos)
	    << res.out;
	const std::string service = image + "/usr/sbin/service";
	const std::string rm_first = "rm " + service + " && korvane-image install debian-8";
	struct Broken {
		std::function<void()> make;
		std::string says, fix;
	} broken[] = {
	    {[] {}, "the route's link is missing", "korvane-image install debian-8"},
	    {[&] { sandbox::put_link(r.root, service, "service.distrib"); },
	     "its link leads elsewhere", rm_first},
	    {[&] { r.put(service, "#!/bin/sh\n", 0755); }, "a file of the guest's is in its place",
	     rm_first},
	};
	for (const Broken &b : broken) {
		SCOPED_TRACE(b.says);
		sandbox::remove_path(r.root, service);
		b.make();
		res = r.admin({"check", "debian-8"});
		EXPECT_EQ(res.code(), 1);
		EXPECT_NE(res.out.find("FAIL  " + service + " is diverted, but " + b.says +
		                       ": a caller that names it does not reach the route\n"
		                       "      fix: " +
		                       b.fix + "\n"),
		          std::string::npos)
		    << res.out;
		if (b.fix == rm_first) {
			res = r.admin({"install", "debian-8"});
			EXPECT_EQ(res.code(), 1);
			EXPECT_NE(res.err.find(service +
			                       " is there though the guest's dpkg diverted "
			                       "it; it is left as it is"),
			          std::string::npos)
			    << res.err;
		}
		sandbox::Options opts;
		opts.pivot_root = true;
		res = sandbox::run(r.root, {"/bin/sh", "-c", b.fix},
		                   {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, opts);
		EXPECT_EQ(res.code(), 0) << res.err;
		EXPECT_EQ(r.link_of(service), route_target);
	}

	res = r.admin({"remove", "debian-8"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/invoke-rc.d"), own_invoke);
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/update-rc.d"), own_update);
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/service"), own_service);
	for (const std::string &tool : tools) {
		EXPECT_EQ(r.link_of(image + "/usr/sbin/" + tool), "") << tool;
		EXPECT_FALSE(sandbox::exists(r.root, image + "/usr/sbin/" + tool + ".distrib"))
		    << tool;
	}
	EXPECT_EQ(sandbox::slurp(r.root, image + "/var/lib/dpkg/diversions"), "");
}

// A diversion of the guest's own making is not install's to take over:
// that tool keeps it, said by install and by check, and the others are
// diverted all the same. The route's link left with no diversion under it
// (one taken back by hand) is put right.
TEST(RouteDiverted, AnotherDiversionIsLeftAndALinkWithoutOneIsPutRight)
{
	REQUIRE_SANDBOX();
	DivertRoot r;
	sandbox::Result res = r.guest("dpkg-divert --quiet --package foo --rename --divert "
	                              "/usr/sbin/update-rc.d.foo --add /usr/sbin/update-rc.d");
	ASSERT_EQ(res.code(), 0) << res.err;
	sandbox::remove_path(r.root, image + "/usr/sbin/service");
	sandbox::put_link(r.root, image + "/usr/sbin/service", route_target);
	res = r.admin({"install", "debian-8"});
	EXPECT_EQ(res.code(), 1);
	EXPECT_NE(res.err.find(image + "/usr/sbin/update-rc.d is diverted to "
	                               "/usr/sbin/update-rc.d.foo already, by package foo: the "
	                               "route's link is not put there"),
	          std::string::npos)
	    << res.err;
	EXPECT_EQ(r.link_of(image + "/usr/sbin/update-rc.d"), "");
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/update-rc.d.foo"), own_update);
	for (const char *tool : {"invoke-rc.d", "service"})
		EXPECT_EQ(r.link_of(image + "/usr/sbin/" + tool), route_target) << tool;
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/invoke-rc.d.distrib"), own_invoke);
	EXPECT_NE(sandbox::slurp(r.root, image + "/var/lib/dpkg/diversions")
	              .find("/usr/sbin/service\n/usr/sbin/service.distrib\n:\n"),
	          std::string::npos);

	res = r.admin({"check", "debian-8"});
	EXPECT_NE(res.out.find("FAIL  " + image +
	                       "/usr/sbin/update-rc.d is diverted to /usr/sbin/update-rc.d.foo by "
	                       "package foo, not to the route\n"),
	          std::string::npos)
	    << res.out;
	// The guest's own service went with the diversion taken back by hand.
	EXPECT_NE(res.out.find("FAIL  " + image +
	                       "/usr/sbin/service.distrib: the guest's own service is missing, "
	                       "which the route runs with delegation off\n"
	                       "      fix: install its package again in the guest: korvane-image "
	                       "shell debian-8 -- dpkg -S /usr/sbin/service names it, apt-get "
	                       "install --reinstall PACKAGE\n"),
	          std::string::npos)
	    << res.out;

	// remove takes back only its own diversions.
	res = r.admin({"remove", "debian-8"});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/invoke-rc.d"), own_invoke);
	EXPECT_EQ(sandbox::slurp(r.root, image + "/usr/sbin/update-rc.d.foo"), own_update);
	EXPECT_EQ(sandbox::slurp(r.root, image + "/var/lib/dpkg/diversions"),
	          "/usr/sbin/update-rc.d\n/usr/sbin/update-rc.d.foo\nfoo\n");
}

} // namespace
