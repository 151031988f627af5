// A sandbox root for the route: the project's translator as the wrapper,
// an image at /opt/korvane/images/debian-8 with the route's guest-side
// program on its search path, the real front ends in its integration
// directory, delegation off, and the route's daemon of the host root.
#pragma once

#include "foreign_root.h"
#include "idmap.h"

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

inline const std::string integration = image + "/.korvane/upstart-integration/";
inline const std::string guest_path_env =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline const std::string tools[] = {"invoke-rc.d", "update-rc.d", "service"};
inline const std::string front_end_programs[] = {"svcbridge-invoke", "svcbridge-update",
                                                 "svcbridge-service"};

struct RouteRoot {
	std::string root;
	sandbox::Child daemon;

	// The same-architecture guest is this machine's /usr, copy-on-write;
	// the foreign one is the arm64 guest.
	explicit RouteRoot(bool foreign) : root(make_translator_root(foreign))
	{
		if (!foreign)
			lay_guest_usr();
		put("/etc/korvane-guest.conf", "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\n");
		sandbox::put_copy(root, image + "/.korvane/svcbridge-route",
		                  sandbox::built("svcbridge-route"));
		put(image + "/.korvane/image-name", "debian-8\n");
		for (const std::string &tool : tools)
			sandbox::put_link(root, image + "/usr/local/sbin/" + tool,
			                  "../../../.korvane/svcbridge-route");
		for (size_t i = 0; i < 3; i++)
			sandbox::put_copy(root, integration + tools[i],
			                  sandbox::built(front_end_programs[i]));
		sandbox::put_copy(root, "/usr/sbin/svcbridge-routed",
		                  sandbox::built("svcbridge-routed"));
	}

	~RouteRoot()
	{
		if (daemon.pid > 0) {
			kill(daemon.pid, SIGTERM);
			sandbox::finish(daemon);
		}
	}

	void lay_guest_usr() const
	{
		std::string layers = root + ".guest-usr";
		for (const std::string &d :
		     {layers, layers + "/lower", layers + "/upper", layers + "/work"})
			mkdir(d.c_str(), 0755);
		sandbox::make_dirs(root, image + "/usr");
		// Its files are the guest's, of the image's range, as in an image
		// that korvane-image gave its range.
		if (!bind_shifted(guest_first, "/usr", (layers + "/lower").c_str()))
			ADD_FAILURE() << sandbox::errtext("the guest's /usr shifted");
		// The overlay's top folder takes its owner from the upper layer's.
		if (chown((layers + "/upper").c_str(), guest_first, guest_first) != 0)
			ADD_FAILURE() << sandbox::errtext("chown of the upper layer");
		std::string opts = "lowerdir=" + layers + "/lower,upperdir=" + layers +
		                   "/upper,workdir=" + layers + "/work";
		if (mount("overlay", sandbox::host_path(root, image + "/usr").c_str(), "overlay", 0,
		          opts.c_str()) != 0)
			ADD_FAILURE() << sandbox::errtext("overlay of the guest's /usr");
		for (const char *d : {"bin", "sbin", "lib", "lib64"})
			sandbox::put_link(root, image + "/" + d, std::string("usr/") + d);
		sandbox::make_dirs(root, image + "/etc");
		sandbox::make_dirs(root, image + "/tmp", 01777);
		chmod(sandbox::host_path(root, image + "/tmp").c_str(), 01777);
	}

	void start_daemon()
	{
		// Entered as a container is: the translator that the front ends
		// run makes a user namespace, which a chrooted process cannot.
		sandbox::Options opts;
		opts.pivot_root = true;
		daemon = sandbox::start(root, {"/usr/sbin/svcbridge-routed", "debian-8"}, {}, opts);
		bool listening = sandbox::wait_until(
		    daemon, [&] { return sandbox::exists(root, image + "/.korvane/route.sock"); },
		    10000);
		ASSERT_TRUE(listening) << daemon.err;
	}

	void put(const std::string &path, const std::string &content, mode_t mode = 0644) const
	{
		sandbox::put_file(root, path, content, mode);
	}

	// A shell command run inside the guest, through the wrapper, with the
	// search path that a maintainer script has.
	sandbox::Result guest(const std::string &script, sandbox::Options opts = {}) const
	{
		give_image_range(root); // what the test put into the image is the guest's
		opts.pivot_root = true;
		return sandbox::run(root, {wrapper, image + "/bin/sh", "sh", "-c", script},
		                    {guest_path_env, "LANG=C"}, opts);
	}
};
