// A sandbox root with one guest image at /srv/img and the bridge installed
// in it: the front ends in the integration directory under their tool
// names, the stand-in translator wrapper, the guest configuration file, and
// recorders as the guest's and the host's tools.
#pragma once

#include "init_systems.h"
#include "sandbox.h"

#include <string>
#include <vector>

inline const std::string image = "/srv/img"; // the image root
inline const std::string integration = image + "/.korvane/upstart-integration/";
inline const std::string switch_on = "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y\n";
inline const std::string switch_off = "DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N\n";
inline const std::string wrap_marker = "__WRAPPED_FOR_KORVANE_GUEST_debian-8";

// Guest tools (host paths) and host tools.
inline const std::string guest_sh = image + "/bin/sh", guest_perl = image + "/usr/bin/perl",
                         guest_service = image + "/usr/sbin/service",
                         guest_initctl = image + "/sbin/initctl";
inline const std::string host_invoke = "/usr/sbin/invoke-rc.d",
                         host_update = "/usr/sbin/update-rc.d", host_service = "/usr/sbin/service",
                         host_initctl = "/sbin/initctl", host_systemctl = "/bin/systemctl";

// The six converters and cleaners, by name.
inline const std::vector<std::string> definition_programs = [] {
	std::vector<std::string> names;
	for (int i = 0; i < DEFINITION_PROGRAM_COUNT; i++)
		names.emplace_back(definition_program(i));
	return names;
}();

struct BridgeRoot {
	std::string root;

	explicit BridgeRoot(const std::string &conf = switch_off);

	// Runs the front end installed as tool (invoke-rc.d, update-rc.d,
	// service, or initctl and systemctl for the kind runner), started as
	// argv0 (the tool name when empty).
	sandbox::Result
	run(const std::string &tool, const std::vector<std::string> &args,
	    const sandbox::Options &opts = sandbox::Options(), const std::string &argv0 = "",
	    const std::vector<std::string> &env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}) const;

	std::vector<sandbox::Record> records(const std::string &path) const;
	void put(const std::string &path, const std::string &content, mode_t mode = 0644) const;
	void remove(const std::string &path) const;
	bool exists(const std::string &path) const;
	std::string slurp(const std::string &path) const;
	struct stat status(const std::string &path) const;
	void set_mtime(const std::string &path, time_t seconds) const;

	// Recorders in place of the six converters and cleaners.
	void record_definition_programs() const;
	// The real converters and cleaners, and exec-prefixer where they look
	// for it.
	void install_definition_programs() const;
};

// A bridge root with delegation on and recorders in place of the six
// converters and cleaners.
struct DelegatingRoot : BridgeRoot {
	DelegatingRoot() : BridgeRoot(switch_on)
	{
		record_definition_programs();
	}
};

// The unprivileged user that callers who are not root run as, and the
// options that run a program as that user with its own group alone.
inline constexpr uid_t nobody_id = 65534;
sandbox::Options as_nobody();

// The message of a failed check: program, source file and line, function
// and expression. The line is looked up in the source by text (the nth
// occurrence).
std::string failed_check(const std::string &program, const std::string &file,
                         const std::string &source_text, const std::string &function,
                         const std::string &expression, int nth = 1);

// Directories and files below paths too long for one system call: the
// path is walked a component at a time. Returns false on failure.
bool put_deep_file(const std::string &root, const std::string &path, const std::string &content,
                   mode_t mode = 0644);
bool put_deep_link(const std::string &root, const std::string &path, const std::string &target);
// A directory path of exactly len characters below /srv, ending in a slash.
std::string deep_dir(size_t len);
