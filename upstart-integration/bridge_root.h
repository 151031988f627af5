// A sandbox root with one guest image at /srv/img and the bridge installed
// in it: the front ends in the integration directory under their tool
// names, the stand-in translator wrapper, the guest configuration file, and
// recorders as the guest's and the host's tools.
#pragma once

#include "sandbox.h"

#include <string>
#include <vector>

extern const std::string image;       // the image root
extern const std::string integration; // its integration directory, with the slash
extern const std::string switch_on, switch_off;
extern const std::string wrap_marker;

// Guest tools (host paths) and host tools.
extern const std::string guest_sh, guest_perl, guest_service, guest_initctl;
extern const std::string host_invoke, host_update, host_service, host_initctl, host_systemctl;

// The six converters and cleaners, by name.
extern const std::vector<std::string> definition_programs;

struct BridgeRoot {
	std::string root;

	explicit BridgeRoot(const std::string &conf = switch_off);

	// Runs the front end installed as tool (invoke-rc.d, update-rc.d,
	// service, or initctl and systemctl for the kind runner), started as
	// argv0 (the tool name when empty).
	sandbox::Result run(const std::string &tool, const std::vector<std::string> &args,
	                    const sandbox::Options &opts = sandbox::Options(),
	                    const std::string &argv0 = "",
	                    const std::vector<std::string> &env = default_env) const;

	std::vector<sandbox::Record> records(const std::string &path) const;
	void put(const std::string &path, const std::string &content, mode_t mode = 0644) const;
	void remove(const std::string &path) const;
	bool exists(const std::string &path) const;
	std::string slurp(const std::string &path) const;
	struct stat status(const std::string &path) const;
	void set_mtime(const std::string &path, time_t seconds) const;

	// Recorders in place of the six converters and cleaners.
	void record_definition_programs() const;
	// The stand-ins that really convert and clean.
	void install_definition_programs() const;

	static const std::vector<std::string> default_env;
};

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
