// korvane-image as root in a sandbox root: the installed layout, its check
// set against the set-user-ID front end's own refusals, what it lists and
// removes on the host, the delegation switch, and what a guest planted.
#include "sandbox.h"

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string image = "/opt/korvane/images/debian-8";
const std::string integration = image + "/.korvane/upstart-integration";
const std::string libexec = KORVANE_LIBEXEC_DIR;
const std::string command = "/usr/sbin/korvane-image";
const std::string marker = "__WRAPPED_FOR_KORVANE_GUEST_debian-8";
const std::string route_target = "../../../.korvane/svcbridge-route";
const char *const packaged[] = {"svcbridge-invoke",
                                "svcbridge-update",
                                "svcbridge-service",
                                "guest-service-converter",
                                "upstart-service-converter",
                                "systemd-service-converter",
                                "guest-service-cleaner",
                                "upstart-service-cleaner",
                                "systemd-service-cleaner",
                                "guest-exec",
                                "app-launcher-convert",
                                "svcbridge-route",
                                "qemu-translator"};
const char *const tools[] = {"invoke-rc.d", "update-rc.d", "service"};
// The range the first image of a host is given: the guest's root is this.
const unsigned first = 0x70000000u;

// A host with the package's programs and an empty image whose /bin is the
// host's, so that its architecture is the host's.
struct AdminRoot {
	std::string root = sandbox::make_root();

	AdminRoot()
	{
		for (const char *program : packaged)
			sandbox::put_copy(root, libexec + "/" + program, sandbox::built(program));
		sandbox::put_copy(root, command, sandbox::built("korvane-image"));
		sandbox::make_dirs(root, image + "/bin");
		sandbox::put_copy(root, image + "/bin/sh", "/bin/sh");
	}

	sandbox::Result admin(const Args &args) const
	{
		Args argv = {command};
		argv.insert(argv.end(), args.begin(), args.end());
		return sandbox::run(root, argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
	}

	struct stat lstat_of(const std::string &path) const
	{
		struct stat st = {};
		EXPECT_EQ(::lstat(sandbox::host_path(root, path).c_str(), &st), 0) << path;
		return st;
	}

	std::string link_of(const std::string &path) const
	{
		char buf[4096];
		ssize_t n = readlink(sandbox::host_path(root, path).c_str(), buf, sizeof buf);
		return n > 0 ? std::string(buf, (size_t)n) : "";
	}

	// The set-user-ID front end run by a caller who is not root, on a
	// request that makes it act as root: what it says.
	std::string frontend_as_caller() const
	{
		sandbox::Options o;
		o.uid = 65534;
		o.gid = 65534;
		return sandbox::run_as(root, integration + "/service", {"service", "foo", "status"},
		                       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, o)
		    .err;
	}
};

TEST(KorvaneImage, InstallIsIdempotentAndLaysOutTheIntegration)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	for (int pass = 0; pass < 2; pass++) {
		sandbox::Result r = h.admin({"install", "debian-8", "--setuid", "--translator"});
		ASSERT_EQ(r.code(), 0) << r.err;
		// An image without dpkg keeps its own tools, and is told what that
		// costs.
		EXPECT_NE(r.err.find("debian-8: the guest has no /usr/bin/dpkg-divert and "
		                     "/var/lib/dpkg/status: its own invoke-rc.d, update-rc.d and "
		                     "service are not diverted"),
		          std::string::npos)
		    << r.err;
		for (const char *tool : tools) {
			struct stat st = h.lstat_of(integration + "/" + tool);
			EXPECT_EQ(st.st_mode & 07777, 04755u) << tool;
			EXPECT_EQ(st.st_uid, 0u);
			EXPECT_EQ(h.link_of(image + "/usr/local/sbin/" + tool), route_target);
		}
		EXPECT_EQ(h.lstat_of(integration + "/systemd-service-cleaner").st_mode & 07777,
		          0755u);
		EXPECT_TRUE(S_ISREG(h.lstat_of(image + "/.korvane/svcbridge-route").st_mode));
		EXPECT_TRUE(S_ISREG(h.lstat_of(image + "/.korvane/guest-exec").st_mode));
		// The image's name, for the guest-side program's messages.
		EXPECT_EQ(sandbox::slurp(h.root, image + "/.korvane/image-name"), "debian-8\n");
		EXPECT_EQ(h.lstat_of(image + "/.korvane/image-name").st_mode & 07777, 0644u);
		EXPECT_EQ(h.link_of("/opt/korvane/bin/hxr_wrapper"), libexec + "/qemu-translator");
		EXPECT_EQ(sandbox::slurp(h.root, integration + "/service"),
		          sandbox::slurp(h.root, libexec + "/svcbridge-service"));
	}
	// Nothing is left of the copies' temporary files.
	EXPECT_FALSE(sandbox::exists(h.root, integration + "/.service.korvane-image"));
}

// Each fault that makes the front end refuse a caller who is not root
// makes check fail with its fix, and check passes only where the front end
// goes on.
TEST(KorvaneImage, CheckFailsExactlyWhereTheFrontEndRefuses)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	ASSERT_EQ(h.admin({"install", "debian-8", "--setuid", "--translator"}).code(), 0);
	sandbox::Result r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.code(), 1);
	EXPECT_NE(r.out.find("FAIL  /etc/korvane-guest.conf"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("fix: korvane-image delegation off\n"), std::string::npos);
	ASSERT_EQ(h.admin({"delegation", "on"}).code(), 0);
	r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.out;
	EXPECT_NE(r.out.find("ok    delegation is on"), std::string::npos) << r.out;
	EXPECT_EQ(h.frontend_as_caller().find("refusing"), std::string::npos);

	const std::string img = sandbox::host_path(h.root, image);
	const std::string dir = sandbox::host_path(h.root, integration);
	struct Fault {
		const char *name;
		std::string says;
		bool frontend_refuses; // the front end stops on it before it acts as root
		std::function<void()> make, undo;
	} faults[] = {
	    {"image writable by its group, not sticky",
	     image + " is writable by its group and not sticky", true,
	     [&] { chmod(img.c_str(), 0775); }, [&] { chmod(img.c_str(), 01775); }},
	    {"image writable by another group",
	     image + " is writable by a group that is not the image's guest root's", true,
	     [&] { EXPECT_EQ(chown(img.c_str(), 0, 0), 0); },
	     [&] { EXPECT_EQ(chown(img.c_str(), 0, first), 0); }},
	    {"image writable by others", image + " is writable by others", true,
	     [&] { chmod(img.c_str(), 01777); }, [&] { chmod(img.c_str(), 01775); }},
	    // The range in it no longer tells whose group the root folder's is.
	    {".korvane writable by its group",
	     image +
	         "/.korvane is writable by its group: the image's range of IDs in it cannot "
	         "be trusted, and the translator runs none of its programs\n      fix: chown "
	         "root:root " +
	         image + "/.korvane && chmod go-w " + image + "/.korvane\n",
	     true, [&] { chmod((img + "/.korvane").c_str(), 0775); },
	     [&] { chmod((img + "/.korvane").c_str(), 0755); }},
	    {"integration directory of a user", integration + " is not owned by root", true,
	     [&] { EXPECT_EQ(chown(dir.c_str(), 65534, 0), 0); },
	     [&] { EXPECT_EQ(chown(dir.c_str(), 0, 0), 0); }},
	    {"front end with a second link", "front end service has 2 links", true,
	     [&] { EXPECT_EQ(link((dir + "/service").c_str(), (img + "/hard").c_str()), 0); },
	     [&] { unlink((img + "/hard").c_str()); }},
	    {"converter writable by others", "upstart-service-converter is writable by others",
	     false, [&] { chmod((dir + "/upstart-service-converter").c_str(), 0757); },
	     [&] { chmod((dir + "/upstart-service-converter").c_str(), 0755); }},
	    {"log that is a link", "is not a regular file", false,
	     [&] {
		     EXPECT_EQ(symlink("/etc/shadow", (img + "/upstart-converters.log").c_str()),
		               0);
	     },
	     [&] { unlink((img + "/upstart-converters.log").c_str()); }},
	    {"front end not set-user-ID", "front end service is not set-user-ID", false,
	     [&] { chmod((dir + "/service").c_str(), 0755); },
	     [&] { chmod((dir + "/service").c_str(), 04755); }},
	    {"host unit whose guest original is gone",
	     "fix: systemctl disable --now gone.service && rm /lib/systemd/system/gone.service && "
	     "systemctl daemon-reload",
	     false,
	     [&] {
		     sandbox::put_file(h.root, "/lib/systemd/system/gone.service",
		                       "# " + marker + "\n[Service]\n");
	     },
	     [&] { sandbox::remove_path(h.root, "/lib/systemd/system/gone.service"); }},
	    {"host init script whose guest original is gone",
	     "fix: systemctl stop gone.service && rm /etc/init.d/gone && update-rc.d gone remove "
	     "&& "
	     "systemctl daemon-reload",
	     false,
	     [&] {
		     sandbox::put_file(h.root, "/etc/init.d/gone", "#!/bin/sh\n# " + marker + "\n");
	     },
	     [&] { sandbox::remove_path(h.root, "/etc/init.d/gone"); }},
	};
	for (const Fault &f : faults) {
		SCOPED_TRACE(f.name);
		f.make();
		r = h.admin({"check", "debian-8"});
		EXPECT_EQ(r.code(), 1);
		EXPECT_NE(r.out.find("FAIL  "), std::string::npos);
		EXPECT_NE(r.out.find(f.says), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("fix: "), std::string::npos);
		if (f.frontend_refuses) {
			EXPECT_NE(h.frontend_as_caller().find("refusing to act as root"),
			          std::string::npos);
		}
		f.undo();
	}
	EXPECT_EQ(h.admin({"check", "debian-8"}).code(), 0);
}

// install --setuid refuses an image that someone other than root could
// change on the way to its integration directory, and says where; into one
// that is root's alone it installs front ends that a caller who is not
// root then runs as root.
TEST(KorvaneImage, InstallSetuidRefusesAWayThatIsNotRootsAlone)
{
	REQUIRE_SANDBOX();
	const std::string refusing = "korvane-image: refusing --setuid: ";
	auto to_caller = [](const AdminRoot &h, const std::string &path) {
		ASSERT_EQ(chown(sandbox::host_path(h.root, path).c_str(), 65534, 65534), 0) << path;
	};
	auto mode = [](const AdminRoot &h, const std::string &path, mode_t m) {
		ASSERT_EQ(chmod(sandbox::host_path(h.root, path).c_str(), m), 0) << path;
	};
	struct Case {
		const char *name;
		std::function<void(const AdminRoot &)> change;
		std::string err; // empty: installed
	} cases[] = {
	    {"below a directory of the caller's",
	     [&](const AdminRoot &h) { to_caller(h, "/opt/korvane"); },
	     refusing + "/opt/korvane is not owned by root\n"},
	    {"below a sticky directory writable by all",
	     [&](const AdminRoot &h) { mode(h, "/opt/korvane/images", 01777); },
	     refusing + "/opt/korvane/images is writable by others\n"},
	    {"the image of the caller's", [&](const AdminRoot &h) { to_caller(h, image); },
	     refusing + image + " is not owned by root\n"},
	    {".korvane writable by its group",
	     [&](const AdminRoot &h) {
		     sandbox::make_dirs(h.root, image + "/.korvane");
		     mode(h, image + "/.korvane", 0775);
	     },
	     refusing + image + "/.korvane is writable by its group\n"},
	    {"integration directory of the caller's",
	     [&](const AdminRoot &h) {
		     sandbox::make_dirs(h.root, integration);
		     to_caller(h, integration);
	     },
	     refusing + integration + " is not owned by root\n"},
	    {"root's alone", [](const AdminRoot &) {}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AdminRoot h;
		c.change(h);
		sandbox::Result res = h.admin({"install", "debian-8", "--setuid"});
		if (!c.err.empty()) {
			EXPECT_EQ(res.code(), 1);
			EXPECT_EQ(res.err, c.err);
			struct stat st;
			EXPECT_NE(
			    ::lstat(sandbox::host_path(h.root, integration + "/service").c_str(),
			            &st),
			    0);
			continue;
		}
		ASSERT_EQ(res.code(), 0) << res.err;
		for (const char *tool : tools) {
			struct stat st = h.lstat_of(integration + "/" + tool);
			EXPECT_EQ(st.st_uid, 0u) << tool;
			EXPECT_EQ(st.st_mode & 07777, 04755u) << tool;
		}
		EXPECT_EQ(h.frontend_as_caller().find("refusing"), std::string::npos);
	}
}

TEST(KorvaneImage, DelegationKeepsTheRestOfTheFile)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	sandbox::put_file(h.root, "/etc/korvane-guest.conf",
	                  "# the guest's settings\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\nOTHER=1\n");
	sandbox::Result r = h.admin({"delegation", "off"});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(sandbox::slurp(h.root, "/etc/korvane-guest.conf"),
	          "# the guest's settings\nDELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\nOTHER=1\n");
	EXPECT_EQ(h.lstat_of("/etc/korvane-guest.conf").st_mode & 07777, 0644u);
	EXPECT_EQ(h.admin({"delegation", "sideways"}).code(), 2);
	EXPECT_EQ(h.admin({"delegation", "on", "--stop-units"}).code(), 2);
}

// What a guest's root may have put into its image is never followed or
// replaced.
TEST(KorvaneImage, InstallLeavesTheGuestsFilesAlone)
{
	REQUIRE_SANDBOX();
	struct Case {
		const char *name;
		std::function<void(const AdminRoot &)> plant;
		int status;
		std::string says;
		std::string untouched; // a path that must stay as the guest had it, or be absent
		const char *content;   // what it holds; NULL: absent
	} cases[] = {
	    {"its own service in /usr/local/sbin",
	     [](const AdminRoot &h) {
		     sandbox::put_file(h.root, image + "/usr/local/sbin/service", "#!/bin/sh\n",
		                       0755);
	     },
	     1, "is there and is not the route's link", image + "/usr/local/sbin/service",
	     "#!/bin/sh\n"},
	    {".korvane as a link out of the image",
	     [](const AdminRoot &h) {
		     sandbox::make_dirs(h.root, "/srv/elsewhere");
		     sandbox::put_link(h.root, image + "/.korvane", "/srv/elsewhere");
	     },
	     1, ".korvane: not a directory (or a link)", "/srv/elsewhere/upstart-integration",
	     nullptr},
	    {"an image name that is a path", [](const AdminRoot &) {}, 2, "not an image name",
	     image + "/.korvane", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AdminRoot h;
		c.plant(h);
		std::string name = c.status == 2 ? "../images/debian-8" : "debian-8";
		sandbox::Result r = h.admin({"install", name});
		EXPECT_EQ(r.code(), c.status);
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		if (c.content != nullptr)
			EXPECT_EQ(sandbox::slurp(h.root, c.untouched), c.content);
		else
			EXPECT_FALSE(sandbox::exists(h.root, c.untouched));
	}
}

// remove takes out the route's links of the guest's /usr/local/sbin as the
// guest resolves it: a link of the guest's never leads it to the host's.
TEST(KorvaneImage, RemoveFollowsNoGuestLinkOut)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	sandbox::put_link(h.root, "/srv/sbin/service", route_target);
	sandbox::make_dirs(h.root, image + "/usr");
	sandbox::put_link(h.root, image + "/usr/local", "/srv");
	sandbox::Result r = h.admin({"remove", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(h.link_of("/srv/sbin/service"), route_target);
}

// list names what carries a mark, by image; remove --clean-host takes out
// only the image's marked regular files, and the integration.
TEST(KorvaneImage, ListAndRemoveByTheMarks)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	ASSERT_EQ(h.admin({"install", "debian-8"}).code(), 0);
	const std::string launcher = "[Desktop Entry]\nName=x\nX-Korvane-Guest-Image=";
	sandbox::put_file(h.root, "/etc/init.d/foo", "#!/bin/sh\n# " + marker + "\n", 0755);
	sandbox::put_file(h.root, image + "/etc/init.d/foo", "#!/bin/sh\n", 0755);
	sandbox::put_file(h.root, "/etc/init/bar.conf", "# " + marker + "\nexec true\n");
	sandbox::put_file(h.root, "/etc/init.d/hosts-own", "#!/bin/sh\n", 0755);
	sandbox::put_file(h.root, "/srv/marked", "# " + marker + "\n");
	sandbox::put_link(h.root, "/etc/init.d/linked", "/srv/marked");
	sandbox::put_file(h.root, "/usr/share/applications/ours.desktop", launcher + "debian-8\n");
	sandbox::put_file(h.root, "/usr/share/applications/theirs.desktop", launcher + "other\n");
	sandbox::put_file(h.root, "/usr/share/applications/hosts.desktop", "[Desktop Entry]\n");
	// Runlevel links that the host's update-rc.d made (systemctl enable).
	sandbox::put_link(h.root, "/etc/rc2.d/S01foo", "../init.d/foo");
	sandbox::put_link(h.root, "/etc/rc0.d/K01foo", "../init.d/foo");
	sandbox::put_link(h.root, "/etc/rc2.d/S01hosts-own", "../init.d/hosts-own");
	sandbox::put_link(h.root, "/etc/rc2.d/S01foo-other", "../init.d/foo-other");

	sandbox::Result r = h.admin({"list"});
	ASSERT_EQ(r.code(), 0) << r.err;
	for (const char *line :
	     {"debian-8\tdefinition\t/etc/init.d/foo\toriginal present\n",
	      "debian-8\tdefinition\t/etc/init/bar.conf\toriginal gone\n",
	      "debian-8\tlauncher\t/usr/share/applications/ours.desktop\toriginal gone\n",
	      "other\tlauncher\t/usr/share/applications/theirs.desktop\toriginal gone\n"})
		EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
	for (const char *absent : {"hosts-own", "linked", "hosts.desktop"})
		EXPECT_EQ(r.out.find(absent), std::string::npos) << absent;
	EXPECT_EQ(h.admin({"list", "other"}).out.find("debian-8\t"), std::string::npos);

	r = h.admin({"remove", "debian-8", "--clean-host"});
	ASSERT_EQ(r.code(), 0) << r.err;
	for (const char *gone :
	     {"/etc/init.d/foo", "/etc/init/bar.conf", "/usr/share/applications/ours.desktop",
	      "/etc/rc2.d/S01foo", "/etc/rc0.d/K01foo"})
		EXPECT_FALSE(sandbox::exists(h.root, gone)) << gone;
	for (const char *kept :
	     {"/etc/init.d/hosts-own", "/etc/init.d/linked", "/srv/marked",
	      "/etc/rc2.d/S01hosts-own", "/etc/rc2.d/S01foo-other",
	      "/usr/share/applications/theirs.desktop", "/usr/share/applications/hosts.desktop"})
		EXPECT_TRUE(sandbox::exists(h.root, kept)) << kept;
	// The range stays with the image's files, whose owners it tells.
	EXPECT_FALSE(sandbox::exists(h.root, image + "/.korvane/upstart-integration"));
	EXPECT_EQ(sandbox::slurp(h.root, image + "/.korvane/id-range"), "1879048192 65536\n");
	EXPECT_FALSE(sandbox::exists(h.root, "/var/lib/korvane"));
	EXPECT_FALSE(sandbox::exists(h.root, image + "/usr/local/sbin/service"));
	EXPECT_TRUE(sandbox::exists(h.root, image + "/etc/init.d/foo"));
	EXPECT_EQ(h.admin({"check", "debian-8"}).code(), 1);
}

// tidy takes out the host definitions made for the image whose guest
// original is gone, as remove --clean-host does, and leaves everything else:
// the definitions whose original is there, the host's own, the launchers,
// and all when another image is tidied or the image cannot be opened.
TEST(KorvaneImage, TidyRemovesOnlyTheImagesLeftovers)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	sandbox::make_dirs(h.root, "/opt/korvane/images/other");
	sandbox::put_recorder(h.root, "/usr/bin/systemctl");
	sandbox::make_dirs(h.root, "/run/systemd/system");
	const std::string unit = "[Service]\nExecStart=/bin/true\n# " + marker + "\n";
	const std::string script = "#!/bin/sh\n# " + marker + "\n";
	const auto put_leftovers = [&] {
		sandbox::put_file(h.root, "/lib/systemd/system/gone.service", unit);
		sandbox::put_file(h.root, "/etc/init.d/gone", script, 0755);
		sandbox::put_link(h.root, "/etc/rc2.d/S01gone", "../init.d/gone");
		sandbox::put_link(h.root, "/etc/rc0.d/K01gone", "../init.d/gone");
		sandbox::put_file(h.root, "/etc/init/gone.conf", "# " + marker + "\nexec true\n");
	};
	put_leftovers();
	sandbox::put_file(h.root, "/lib/systemd/system/kept.service", unit);
	sandbox::put_file(h.root, image + "/lib/systemd/system/kept.service", "[Service]\n");
	sandbox::put_file(h.root, "/etc/init.d/kept", script, 0755);
	sandbox::put_file(h.root, image + "/etc/init.d/kept", "#!/bin/sh\n", 0755);
	sandbox::put_link(h.root, "/etc/rc2.d/S01kept", "../init.d/kept");
	sandbox::put_file(h.root, "/etc/init.d/hosts-own", "#!/bin/sh\n", 0755);
	sandbox::put_file(h.root, "/lib/systemd/system/hosts-own.service", "[Service]\n");
	sandbox::put_file(h.root, "/usr/share/applications/ours.desktop",
	                  "[Desktop Entry]\nX-Korvane-Guest-Image=debian-8\n");
	const char *const leftovers[] = {"/lib/systemd/system/gone.service", "/etc/init.d/gone",
	                                 "/etc/rc2.d/S01gone", "/etc/rc0.d/K01gone",
	                                 "/etc/init/gone.conf"};
	const char *const kept[] = {"/lib/systemd/system/kept.service",
	                            "/etc/init.d/kept",
	                            "/etc/rc2.d/S01kept",
	                            "/etc/init.d/hosts-own",
	                            "/lib/systemd/system/hosts-own.service",
	                            "/usr/share/applications/ours.desktop"};

	// Neither another image's tidy nor one of an image that is not there
	// touches anything, nor asks systemd for anything.
	sandbox::Result r = h.admin({"tidy", "other"});
	EXPECT_EQ(r.code(), 0) << r.err;
	r = h.admin({"tidy", "absent"});
	EXPECT_EQ(r.code(), 1) << r.out;
	for (const char *path : leftovers)
		EXPECT_TRUE(sandbox::exists(h.root, path)) << path;
	EXPECT_TRUE(sandbox::records(h.root, "/usr/bin/systemctl").empty());

	r = h.admin({"tidy", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.err;
	for (const char *path : leftovers)
		EXPECT_FALSE(sandbox::exists(h.root, path)) << path;
	for (const char *path : kept)
		EXPECT_TRUE(sandbox::exists(h.root, path)) << path;
	// The native unit is stopped and disabled, the init script's unit only
	// stopped (disabling it would have the host's update-rc.d make links),
	// then systemd reloads once the files are gone.
	std::vector<Args> asked;
	for (const sandbox::Record &rec : sandbox::records(h.root, "/usr/bin/systemctl"))
		asked.emplace_back(rec.argv.begin() + 1, rec.argv.end());
	std::set<Args> stops(asked.begin(), asked.end() - (asked.empty() ? 0 : 1));
	EXPECT_EQ(stops,
	          (std::set<Args>{{"disable", "--now", "gone.service"}, {"stop", "gone.service"}}));
	EXPECT_EQ(asked.size(), 3u);
	EXPECT_EQ(asked.empty() ? Args() : asked.back(), Args({"daemon-reload"}));
	r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.out.find("is gone"), std::string::npos) << r.out;

	// Once all is tidy, a run finds nothing to do.
	r = h.admin({"tidy", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(sandbox::records(h.root, "/usr/bin/systemctl").size(), 3u);
}

// Every installed program but the front ends, whose role comes from their
// name alone, answers --help and --version alike.
TEST(KorvaneImage, EveryProgramAnswersHelpAndVersion)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	std::vector<std::string> programs = {command, "/usr/sbin/launcher-relayd",
	                                     "/usr/sbin/svcbridge-routed",
	                                     "/usr/bin/exec-prefixer"};
	sandbox::put_copy(h.root, programs[1], sandbox::built("launcher-relayd"));
	sandbox::put_copy(h.root, programs[2], sandbox::built("svcbridge-routed"));
	sandbox::put_copy(h.root, programs[3], sandbox::built("exec-prefixer"));
	for (const char *program : packaged)
		if (std::string(program).rfind("svcbridge-", 0) != 0 ||
		    std::string(program) == "svcbridge-route")
			programs.push_back(libexec + "/" + program);
	for (const std::string &path : programs) {
		std::string name = path.substr(path.rfind('/') + 1);
		SCOPED_TRACE(name);
		sandbox::Result help = sandbox::run(h.root, {path, "--help"});
		EXPECT_EQ(help.code(), 0);
		EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
		EXPECT_EQ(help.err, "");
		sandbox::Result version = sandbox::run(h.root, {path, "--version"});
		EXPECT_EQ(version.code(), 0);
		EXPECT_EQ(version.out, name + " " KORVANE_VERSION "\n");
		EXPECT_EQ(version.err, "");
	}
}

// install keeps what earlier installs were asked for and says only what it
// changed; check's fix for a missing translator is a command that, typed
// as it is, changes nothing else.
TEST(KorvaneImage, InstallAddsToWhatWasAskedBefore)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	ASSERT_EQ(h.admin({"delegation", "on"}).code(), 0);
	ASSERT_EQ(h.admin({"install", "debian-8", "--setuid"}).code(), 0);
	sandbox::Result r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.code(), 1);
	const std::string fix = "fix: korvane-image install debian-8 --translator\n";
	ASSERT_NE(r.out.find(fix), std::string::npos) << r.out;
	Args typed = {"install", "debian-8", "--translator"};
	r = h.admin(typed);
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(r.out.find(integration), std::string::npos) << "a front end was copied again\n"
	                                                      << r.out;
	EXPECT_NE(r.out.find("/opt/korvane/bin/hxr_wrapper -> "), std::string::npos) << r.out;
	for (const char *tool : tools)
		EXPECT_EQ(h.lstat_of(integration + "/" + tool).st_mode & 07777, 04755u) << tool;
	r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.out;

	r = h.admin({"install", "debian-8"});
	EXPECT_EQ(r.code(), 0);
	EXPECT_EQ(r.out, "debian-8: installed already as asked; nothing changed\n");

	r = h.admin({"install", "debian-8", "--no-setuid"});
	ASSERT_EQ(r.code(), 0) << r.err;
	for (const char *tool : tools)
		EXPECT_EQ(h.lstat_of(integration + "/" + tool).st_mode & 07777, 0755u) << tool;
	r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.out;
	EXPECT_NE(r.out.find("info  front end service: root's alone, one link; not set-user-ID"),
	          std::string::npos)
	    << r.out;
	// What was asked is the host's: a record that the guest's root plants
	// in the image asks nothing.
	sandbox::put_file(h.root, image + "/.korvane/install-options", "setuid=yes\n");
	sandbox::put_file(h.root, image + "/var/lib/korvane/debian-8", "setuid=yes\n");
	ASSERT_EQ(h.admin({"install", "debian-8"}).code(), 0);
	EXPECT_EQ(h.lstat_of(integration + "/service").st_mode & 07777, 0755u);
	EXPECT_EQ(h.admin({"install", "debian-8", "--setuid", "--no-setuid"}).code(), 2);
	EXPECT_NE(
	    h.admin({"install", "debian-8", "--from", "/x"}).err.find("unknown option --from"),
	    std::string::npos);
}

// An image with a userland (the root's own /usr, bound) and guest users of
// its own, for shell.
struct ShellRoot : AdminRoot {
	ShellRoot()
	{
		const std::string img = sandbox::host_path(root, image);
		sandbox::make_dirs(root, image + "/usr");
		sandbox::make_dirs(root, image + "/proc");
		EXPECT_EQ(mount(sandbox::host_path(root, "/usr").c_str(), (img + "/usr").c_str(),
		                nullptr, MS_BIND | MS_REC, nullptr),
		          0);
		EXPECT_EQ(
		    mount("/proc", (img + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
		sandbox::remove_path(root, image + "/bin/sh");
		sandbox::remove_path(root, image + "/bin");
		for (const char *d : {"bin", "sbin", "lib", "lib64"})
			sandbox::put_link(root, image + "/" + d, std::string("usr/") + d);
		sandbox::put_file(root, image + "/etc/passwd",
		                  "root:x:0:0:root:/root:/bin/sh\n"
		                  "alice:x:1234:1234::/home/alice:/bin/sh\n");
		sandbox::put_file(root, image + "/etc/group",
		                  "root:x:0:\nalice:x:1234:\nextra:x:777:bob,alice\n");
		sandbox::make_dirs(root, image + "/root", 0700);
		sandbox::make_dirs(root, image + "/home/alice");
		EXPECT_EQ(install_translator().code(), 0);
	}
	sandbox::Result install_translator() const
	{
		return admin({"install", "debian-8", "--translator"});
	}
	sandbox::Result shell(const Args &args, const std::vector<std::string> &env) const
	{
		Args argv = {command, "shell", "debian-8"};
		argv.insert(argv.end(), args.begin(), args.end());
		sandbox::Options opts;
		opts.pivot_root = true; // the translator makes the guest's user namespace
		return sandbox::run(root, argv, env, opts);
	}
};

// shell runs a guest command in the guest, as root or as a guest user taken
// from the guest's own files, with a login environment and nothing else of
// the caller's, and passes its exit status back.
TEST(KorvaneImage, ShellRunsAGuestCommandAsTheGuestsUser)
{
	REQUIRE_SANDBOX();
	ShellRoot h;
	const std::vector<std::string> caller = {"PATH=/srv/evil", "TERM=xterm",
	                                         "LANG=C.UTF-8",   "LC_ALL=/srv/evil",
	                                         "SECRET=1",       "LD_PRELOAD=/srv/evil.so"};
	const std::string show = "echo \"$PATH|$HOME|$USER|$TERM|$LANG|${LC_ALL-}|${SECRET-}|"
	                         "${LD_PRELOAD-}|$(pwd)\"; grep -E '^(Uid|Gid|Groups)' "
	                         "/proc/self/status | tr -s '\\t ' ' '";
	// The guest's root starts with no supplementary group, as a service's
	// root does; a guest user gets the groups the guest gives them.
	struct Case {
		Args user;
		std::string out;
	} cases[] = {
	    {{},
	     "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|/"
	     "root|root|xterm|C.UTF-8|"
	     "|||/root\nUid: 0 0 0 0\nGid: 0 0 0 0\nGroups: \n"},
	    {{"--user", "alice"},
	     "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|/home/alice|alice|xterm|"
	     "C.UTF-8||||/home/alice\nUid: 1234 1234 1234 1234\nGid: 1234 1234 1234 1234\n"
	     "Groups: 777 1234 \n"},
	    {{"--user", "1234"},
	     "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|/home/alice|alice|xterm|"
	     "C.UTF-8||||/home/alice\nUid: 1234 1234 1234 1234\nGid: 1234 1234 1234 1234\n"
	     "Groups: 777 1234 \n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.user.empty() ? "root" : c.user[1]);
		Args args = c.user;
		for (const char *w : {"--", "sh", "-c"})
			args.push_back(w);
		args.push_back(show);
		sandbox::Result r = h.shell(args, caller);
		EXPECT_EQ(r.code(), 0) << r.err;
		EXPECT_EQ(r.out, c.out);
	}
	EXPECT_EQ(h.shell({"--user", "alice", "--", "sh", "-c", "exit 7"}, caller).code(), 7);
	sandbox::Result r = h.shell({"--user", "bob", "--", "true"}, {});
	EXPECT_EQ(r.code(), 1);
	EXPECT_EQ(r.err, "korvane-image: debian-8: no user bob in the guest's /etc/passwd\n");
	EXPECT_EQ(h.shell({"--user"}, caller).code(), 2);
	EXPECT_EQ(h.shell({"--"}, caller).code(), 2);
}

// destroy takes an image away only when nothing of the integration is
// left of it, nothing is mounted in it and it is asked with --yes; create
// refuses a name that is taken.
TEST(KorvaneImage, DestroyOnlyAnImageLeftAlone)
{
	REQUIRE_SANDBOX();
	struct Case {
		const char *name;
		std::function<void(AdminRoot &)> make;
		Args args;
		std::string err; // empty: destroyed
	} cases[] = {
	    {"without --yes", [](AdminRoot &) {}, {}, "korvane-image destroy debian-8 --yes\n"},
	    {"integration installed",
	     [](AdminRoot &h) {
		     ASSERT_EQ(h.admin({"install", "debian-8"}).code(), 0);
	     },
	     {"--yes"},
	     "holds the integration still: korvane-image remove debian-8 --clean-host first\n"},
	    {"a host definition made for it",
	     [](AdminRoot &h) {
		     sandbox::put_file(h.root, "/etc/init.d/foo", "#!/bin/sh\n# " + marker + "\n");
	     },
	     {"--yes"},
	     "(korvane-image list debian-8): korvane-image remove debian-8 --clean-host first\n"},
	    {"something mounted inside",
	     [](AdminRoot &h) {
		     sandbox::make_dirs(h.root, image + "/proc");
		     ASSERT_EQ(mount("proc", sandbox::host_path(h.root, image + "/proc").c_str(),
		                     "proc", 0, nullptr),
		               0);
	     },
	     {"--yes"},
	     "/opt/korvane/images/debian-8/proc is mounted inside the image: umount it first\n"},
	    {"left alone, with --yes", [](AdminRoot &) {}, {"--yes"}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AdminRoot h;
		c.make(h);
		Args args = {"destroy", "debian-8"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		sandbox::Result r = h.admin(args);
		if (!c.err.empty()) {
			EXPECT_EQ(r.code(), 1);
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
			EXPECT_TRUE(sandbox::exists(h.root, image + "/bin/sh"));
			continue;
		}
		EXPECT_EQ(r.code(), 0) << r.err;
		EXPECT_FALSE(sandbox::exists(h.root, image));
		EXPECT_TRUE(sandbox::exists(h.root, "/opt/korvane/images"));
	}
	AdminRoot h;
	sandbox::Result r = h.admin({"create", "debian-8"});
	EXPECT_EQ(r.code(), 1);
	EXPECT_EQ(r.err, "korvane-image: " + image +
	                     " exists already: choose another name (or korvane-image destroy "
	                     "debian-8 --yes)\n");
}

// Every verb and option of the usage lines has a line of --help that says
// what it does.
TEST(KorvaneImage, HelpSaysWhatEachVerbAndOptionDoes)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	sandbox::Result r = h.admin({"--help"});
	ASSERT_EQ(r.code(), 0);
	std::string usage, help;
	std::istringstream lines(r.out);
	for (std::string line; std::getline(lines, line);)
		(line.rfind("usage: ", 0) == 0 || line.rfind("       korvane-image", 0) == 0
		     ? usage
		     : help) += line + "\n";
	// The verbs (the word after "korvane-image") and the options ("--" and
	// lower-case letters or dashes) of the usage lines.
	std::set<std::string> words;
	std::istringstream tokens(usage);
	for (std::string t, previous; tokens >> t; previous = t) {
		if (previous == "korvane-image" && t[0] != '-')
			words.insert(t);
		for (size_t at = t.find("--"); at != std::string::npos; at = t.find("--", at + 2)) {
			size_t end = t.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
			if (end != at + 2)
				words.insert(
				    t.substr(at, end == std::string::npos ? end : end - at));
			if (end == std::string::npos)
				break;
			at = end - 2;
		}
	}
	for (const char *w : {"--help", "--version", "--"})
		words.erase(w);
	EXPECT_GE(words.size(), 18u) << usage;
	// Each has a line of its own: indented, the word, blanks, then text.
	for (const std::string &w : words) {
		bool explained = false;
		std::istringstream help_lines(help);
		for (std::string line; !explained && std::getline(help_lines, line);) {
			size_t at = line.find_first_not_of(' ');
			size_t text = line.find_first_not_of(' ', at + w.size());
			explained = at > 0 && at != std::string::npos &&
			            line.compare(at, w.size(), w) == 0 && text > at + w.size() &&
			            text != std::string::npos && line[text] >= 'a' &&
			            line[text] <= 'z';
		}
		EXPECT_TRUE(explained) << w << " is not explained:\n" << help;
	}
}

// The owner, group and mode of a file of a root, never through a link.
struct Owner {
	unsigned uid, gid, mode;
	bool operator==(const Owner &o) const
	{
		return uid == o.uid && gid == o.gid && mode == o.mode;
	}
};

std::ostream &
operator<<(std::ostream &os, const Owner &o)
{
	return os << o.uid << ":" << o.gid << " mode " << std::oct << o.mode << std::dec;
}

Owner
owner_of(const AdminRoot &h, const std::string &path)
{
	struct stat st = h.lstat_of(path);
	return {(unsigned)st.st_uid, (unsigned)st.st_gid, (unsigned)(st.st_mode & 07777)};
}

void
own(const AdminRoot &h, const std::string &path, unsigned uid, unsigned gid, mode_t mode)
{
	std::string p = sandbox::host_path(h.root, path);
	ASSERT_EQ(lchown(p.c_str(), uid, gid), 0) << sandbox::errtext(p);
	ASSERT_EQ(chmod(p.c_str(), mode), 0) << sandbox::errtext(p);
}

std::string
capability_of(const AdminRoot &h, const std::string &path)
{
	unsigned char buf[64];
	ssize_t n = getxattr(sandbox::host_path(h.root, path).c_str(), "security.capability", buf,
	                     sizeof buf);
	return n < 0 ? "" : std::string((const char *)buf, (size_t)n);
}

std::string
le_words(std::initializer_list<unsigned> words)
{
	std::string b;
	for (unsigned w : words)
		for (int i = 0; i < 4; i++)
			b.push_back((char)(unsigned char)(w >> (8 * i)));
	return b;
}

// install gives the image a range and its files the guest's IDs in it,
// once: owners shifted by the range's first ID, set-user-ID and
// set-group-ID bits and file capabilities kept, links changed themselves
// and never followed, another mount and the integration directory left
// root's; the root folder the guest root group's, sticky; a second install
// changes nothing.
TEST(KorvaneImage, InstallGivesTheFilesTheGuestsIDsOnce)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	sandbox::put_file(h.root, image + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
	sandbox::make_dirs(h.root, image + "/home/alice");
	own(h, image + "/home/alice", 1000, 1000, 0700);
	sandbox::put_file(h.root, image + "/home/alice/notes", "");
	own(h, image + "/home/alice/notes", 1000, 1000, 0600);
	sandbox::put_file(h.root, image + "/usr/bin/su", "");
	own(h, image + "/usr/bin/su", 0, 0, 04755);
	sandbox::put_file(h.root, image + "/usr/bin/wall", "");
	own(h, image + "/usr/bin/wall", 0, 5, 02755);
	sandbox::put_file(h.root, image + "/usr/bin/ping", "");
	own(h, image + "/usr/bin/ping", 0, 0, 0755);
	// cap_net_raw (13), permitted and effective, as a host's setcap writes it.
	std::string v2 = le_words({0x02000001u, 1u << 13, 0, 0, 0});
	ASSERT_EQ(setxattr(sandbox::host_path(h.root, image + "/usr/bin/ping").c_str(),
	                   "security.capability", v2.data(), v2.size(), 0),
	          0)
	    << sandbox::errtext("setxattr");
	sandbox::put_file(h.root, image + "/var/nobodys", "");
	own(h, image + "/var/nobodys", 65534, 65534, 0644);
	sandbox::put_file(h.root, image + "/var/shifted", "");
	own(h, image + "/var/shifted", first + 7, first + 8, 0640);
	// A link of the guest's to a host file: the link changes, the file not.
	sandbox::put_file(h.root, "/srv/hosts-own", "");
	sandbox::put_link(h.root, image + "/var/out", "/srv/hosts-own");
	sandbox::put_link(h.root, image + "/var/out-relative", "../../../../../srv/hosts-own");
	// Another mount inside the image is not gone into.
	sandbox::make_dirs(h.root, image + "/mnt/other");
	ASSERT_EQ(mount("tmpfs", sandbox::host_path(h.root, image + "/mnt/other").c_str(), "tmpfs",
	                0, "mode=0755"),
	          0);
	sandbox::put_file(h.root, image + "/mnt/other/file", "");

	sandbox::Result r = h.admin({"install", "debian-8"});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_NE(r.out.find("giving debian-8's files the IDs 1879048192-1879113727…\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(sandbox::slurp(h.root, image + "/.korvane/id-range"), "1879048192 65536\n");
	struct Want {
		std::string path;
		Owner owner;
	} wants[] = {
	    {image, {0, first, 01775}},
	    {image + "/etc/passwd", {first, first, 0644}},
	    {image + "/bin/sh", {first, first, 0755}},
	    {image + "/home/alice", {first + 1000, first + 1000, 0700}},
	    {image + "/home/alice/notes", {first + 1000, first + 1000, 0600}},
	    {image + "/usr/bin/su", {first, first, 04755}},
	    {image + "/usr/bin/wall", {first, first + 5, 02755}},
	    {image + "/usr/bin/ping", {first, first, 0755}},
	    {image + "/var/nobodys", {first + 65534, first + 65534, 0644}},
	    {image + "/var/shifted", {first + 7, first + 8, 0640}},
	    {image + "/var/out", {first, first, 0777}},
	    {"/srv/hosts-own", {0, 0, 0644}},
	    {image + "/mnt/other", {0, 0, 0755}},
	    {image + "/mnt/other/file", {0, 0, 0644}},
	    {image + "/.korvane", {0, 0, 0755}},
	    {image + "/.korvane/id-range", {0, 0, 0644}},
	    {image + "/.korvane/svcbridge-route", {0, 0, 0755}},
	    // What install adds to the guest's files is the guest's too.
	    {image + "/usr/local/sbin", {first, first, 0755}},
	    {image + "/usr/local/sbin/service", {first, first, 0777}},
	};
	for (const Want &w : wants)
		EXPECT_EQ(owner_of(h, w.path), w.owner) << w.path;
	// Revision 3, whose root is the guest's root: it holds in the guest's
	// namespace.
	EXPECT_EQ(capability_of(h, image + "/usr/bin/ping"),
	          le_words({0x03000001u, 1u << 13, 0, 0, 0, first}));

	r = h.admin({"install", "debian-8"});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(r.out.find("giving"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("installed already as asked; nothing changed"), std::string::npos)
	    << r.out;
	for (const Want &w : wants)
		EXPECT_EQ(owner_of(h, w.path), w.owner) << w.path;
	EXPECT_EQ(capability_of(h, image + "/usr/bin/ping"),
	          le_words({0x03000001u, 1u << 13, 0, 0, 0, first}));
	r = h.admin({"give-ids", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(r.out, "debian-8: its files have the guest's IDs already; nothing changed\n");
	ASSERT_EQ(umount(sandbox::host_path(h.root, image + "/mnt/other").c_str()), 0);
}

// On an image that is an overlay (a guest root kept as it was built, seen
// through a layer of changes) a change of owner copies each file up: its
// set-ID bits and file capability are kept all the same, also on a host
// root without /proc (a root made ready before it boots).
TEST(KorvaneImage, InstallKeepsModesOnAnOverlaidImage)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
#ifndef KORVANE_SANITIZED
	// Without a /proc: the modes come back through the files' own
	// descriptors. The sanitizer build's leak checker needs one.
	ASSERT_EQ(umount2(sandbox::host_path(h.root, "/proc").c_str(), MNT_DETACH), 0)
	    << sandbox::errtext("umount of the root's /proc");
#endif
	sandbox::put_copy(h.root, "/srv/lower/bin/sh", "/bin/sh");
	sandbox::put_file(h.root, "/srv/lower/usr/bin/su", "");
	own(h, "/srv/lower/usr/bin/su", 0, 0, 04755);
	sandbox::put_file(h.root, "/srv/lower/usr/bin/wall", "");
	own(h, "/srv/lower/usr/bin/wall", 0, 5, 02755);
	sandbox::put_file(h.root, "/srv/lower/usr/bin/ping", "");
	std::string v2 = le_words({0x02000001u, 1u << 13, 0, 0, 0});
	ASSERT_EQ(setxattr(sandbox::host_path(h.root, "/srv/lower/usr/bin/ping").c_str(),
	                   "security.capability", v2.data(), v2.size(), 0),
	          0);
	sandbox::make_dirs(h.root, "/srv/upper");
	sandbox::make_dirs(h.root, "/srv/work");
	std::string opts = "lowerdir=" + sandbox::host_path(h.root, "/srv/lower") +
	                   ",upperdir=" + sandbox::host_path(h.root, "/srv/upper") +
	                   ",workdir=" + sandbox::host_path(h.root, "/srv/work");
	std::string at = sandbox::host_path(h.root, image);
	ASSERT_EQ(mount("overlay", at.c_str(), "overlay", 0, opts.c_str()), 0)
	    << sandbox::errtext("overlay over the image");
	sandbox::Result r = h.admin({"install", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(owner_of(h, image + "/usr/bin/su"), (Owner{first, first, 04755}));
	EXPECT_EQ(owner_of(h, image + "/usr/bin/wall"), (Owner{first, first + 5, 02755}));
	EXPECT_EQ(owner_of(h, image + "/usr/bin/ping"), (Owner{first, first, 0644}));
	EXPECT_EQ(capability_of(h, image + "/usr/bin/ping"),
	          le_words({0x03000001u, 1u << 13, 0, 0, 0, first}));
	// The layer it was built as stays as it was.
	EXPECT_EQ(owner_of(h, "/srv/lower/usr/bin/su"), (Owner{0, 0, 04755}));
	EXPECT_EQ(umount(at.c_str()), 0);
}

// A file owned by an ID that is neither the guest's own nor of the image's
// range (a host user's, another image's) stops install before any file
// changed; the image's range is the lowest that no other image has.
TEST(KorvaneImage, InstallRefusesFilesOfForeignOwners)
{
	REQUIRE_SANDBOX();
	const unsigned second = first + 65536;
	struct Case {
		const char *name;
		unsigned uid, gid;
		std::string err; // empty: installed
	} cases[] = {
	    {"a host user's", 100000, 0, "/var/x is owned by uid 100000, gid 0: neither"},
	    {"a host group's", 0, 70000, "/var/x is owned by uid 0, gid 70000: neither"},
	    {"the other image's", first, first,
	     "/var/x is owned by uid 1879048192, gid 1879048192"},
	    {"beyond the range", second + 65536, second,
	     "/var/x is owned by uid 1879179264, gid 1879113728"},
	    {"the image's own range", second + 3, second + 3, ""},
	    {"the guest's last ID", 65535, 65535, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AdminRoot h;
		// The first range is another image's.
		sandbox::put_file(h.root, "/opt/korvane/images/other/.korvane/id-range",
		                  "1879048192 65536\n");
		sandbox::put_file(h.root, image + "/var/x", "");
		own(h, image + "/var/x", c.uid, c.gid, 0644);
		sandbox::Result r = h.admin({"install", "debian-8"});
		if (!c.err.empty()) {
			EXPECT_EQ(r.code(), 1);
			EXPECT_NE(r.err.find(image + c.err), std::string::npos) << r.err;
			EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
			EXPECT_EQ(owner_of(h, image + "/bin/sh"), (Owner{0, 0, 0755}));
			EXPECT_EQ(owner_of(h, image), (Owner{0, 0, 0755}));
			EXPECT_FALSE(sandbox::exists(h.root, integration));
			continue;
		}
		EXPECT_EQ(r.code(), 0) << r.err;
		EXPECT_EQ(sandbox::slurp(h.root, image + "/.korvane/id-range"),
		          "1879113728 65536\n");
		EXPECT_EQ(owner_of(h, image + "/bin/sh"), (Owner{second, second, 0755}));
		EXPECT_EQ(owner_of(h, image), (Owner{0, second, 01775}));
	}
}

// check says which host IDs the guest uses, and fails with its fix where
// the image has no range, where files still have the guest's own IDs or
// others, and where the root folder is not the guest root group's.
TEST(KorvaneImage, CheckShowsTheRangeAndFilesOutsideIt)
{
	REQUIRE_SANDBOX();
	AdminRoot h;
	sandbox::make_dirs(h.root, image + "/etc");
	sandbox::make_dirs(h.root, image + "/a/b/c/d");
	ASSERT_EQ(h.admin({"install", "debian-8", "--translator"}).code(), 0);
	ASSERT_EQ(h.admin({"delegation", "off"}).code(), 0);
	sandbox::Result r = h.admin({"check", "debian-8"});
	EXPECT_EQ(r.code(), 0) << r.out;
	EXPECT_NE(r.out.find("info  guest IDs: 0-65535 are the host's 1879048192-1879113727\n"),
	          std::string::npos)
	    << r.out;
	const std::string img = sandbox::host_path(h.root, image);
	struct Fault {
		const char *name;
		std::string says, fix;
		std::function<void()> make, undo;
	} faults[] = {
	    {"no range", "/.korvane/id-range missing", "fix: korvane-image install debian-8\n",
	     [&] { rename((img + "/.korvane/id-range").c_str(), (img + "/range").c_str()); },
	     [&] { rename((img + "/range").c_str(), (img + "/.korvane/id-range").c_str()); }},
	    {"a file not shifted", image + "/etc/new and 0 more",
	     "fix: korvane-image install debian-8\n",
	     [&] { sandbox::put_file(h.root, image + "/etc/new", ""); },
	     [&] { sandbox::remove_path(h.root, image + "/etc/new"); }},
	    {"a file deep down not shifted", image + "/a/b/c/d/e and 0 more",
	     "fix: korvane-image install debian-8\n",
	     [&] { sandbox::put_file(h.root, image + "/a/b/c/d/e", ""); },
	     [&] { sandbox::remove_path(h.root, image + "/a/b/c/d/e"); }},
	    {"a host user's file", image + "/etc/host is owned by uid 1000000, gid 0",
	     "fix: chown 1879048192:1879048192 " + image + "/etc/host",
	     [&] {
		     sandbox::put_file(h.root, image + "/etc/host", "");
		     own(h, image + "/etc/host", 1000000, 0, 0644);
	     },
	     [&] { sandbox::remove_path(h.root, image + "/etc/host"); }},
	    {"root folder not sticky",
	     "the root folder " + image + " is uid 0, gid 1879048192, mode 775",
	     "fix: korvane-image install debian-8\n", [&] { chmod(img.c_str(), 0775); },
	     [&] { chmod(img.c_str(), 01775); }},
	    {"root folder of the host's root group",
	     "the root folder " + image + " is uid 0, gid 0, mode 1775",
	     "fix: korvane-image install debian-8\n",
	     [&] { EXPECT_EQ(chown(img.c_str(), 0, 0), 0); },
	     [&] { EXPECT_EQ(chown(img.c_str(), 0, first), 0); }},
	};
	for (const Fault &f : faults) {
		SCOPED_TRACE(f.name);
		f.make();
		r = h.admin({"check", "debian-8"});
		EXPECT_EQ(r.code(), 1);
		size_t at = r.out.find("FAIL  ");
		EXPECT_NE(at, std::string::npos) << r.out;
		EXPECT_NE(r.out.find(f.says, at), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(f.fix, at), std::string::npos) << r.out;
		f.undo();
	}
	EXPECT_EQ(h.admin({"check", "debian-8"}).code(), 0);
}

// remove and destroy take away the guest's user namespace that the
// translator pinned for the image, mounted or not; remove keeps the range,
// destroy leaves nothing.
TEST(KorvaneImage, RemoveAndDestroyTakeThePinnedNamespace)
{
	REQUIRE_SANDBOX();
	const std::string pin = "/run/korvane/userns/debian-8";
	for (const char *verb : {"remove", "destroy"}) {
		SCOPED_TRACE(verb);
		AdminRoot h;
		ASSERT_EQ(h.admin({"install", "debian-8"}).code(), 0);
		sandbox::put_file(h.root, pin, "");
		sandbox::put_file(h.root, "/run/korvane/userns/other", "");
		std::string host_pin = sandbox::host_path(h.root, pin);
		ASSERT_EQ(mount("/proc/self/ns/user", host_pin.c_str(), nullptr, MS_BIND, nullptr),
		          0)
		    << sandbox::errtext("bind mount of the namespace");
		sandbox::Result r = h.admin({"remove", "debian-8"});
		if (std::string(verb) == "destroy") {
			ASSERT_EQ(r.code(), 0) << r.err;
			// A pin left behind, not mounted, goes with the image.
			sandbox::put_file(h.root, pin, "");
			r = h.admin({"destroy", "debian-8", "--yes"});
			EXPECT_FALSE(sandbox::exists(h.root, image));
		} else {
			EXPECT_EQ(sandbox::slurp(h.root, image + "/.korvane/id-range"),
			          "1879048192 65536\n");
		}
		ASSERT_EQ(r.code(), 0) << r.err;
		EXPECT_NE(r.out.find("removed " + pin + " (the guest's user namespace)\n"),
		          std::string::npos)
		    << r.out;
		EXPECT_FALSE(sandbox::exists(h.root, pin));
		EXPECT_TRUE(sandbox::exists(h.root, "/run/korvane/userns/other"));
		std::ifstream mounts("/proc/self/mountinfo");
		std::string all((std::istreambuf_iterator<char>(mounts)),
		                std::istreambuf_iterator<char>());
		EXPECT_EQ(all.find(host_pin), std::string::npos);
	}
}

} // namespace
