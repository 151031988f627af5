/*
 * Builds and drives a sandbox root holding one guest image with the bridge installed, plus helpers
 * for paths too long for one system call. The constructor writes the guest configuration, copies
 * each built front end into the integration directory under its tool name, and puts recorders
 * where the guest's and the host's tools live. Tests then start a front end with run and read what
 * the recorders saw with records. Each accessor maps an image path into the sandbox root through
 * the sandbox helpers. The deep helpers open one component at a time, so that no single call is
 * given the whole path.
 */
#include "bridge_root.h"

#include <fcntl.h>
#include <sys/stat.h>

// Each pair is a tool name and the built program copied under it; initctl and systemctl both get
// the same kind runner.
static const std::vector<std::pair<std::string, std::string>> frontends = {
    {"invoke-rc.d", "svcbridge-invoke"},  {"update-rc.d", "svcbridge-update"},
    {"service", "svcbridge-service"},     {"initctl", "request-kind-runner"},
    {"systemctl", "request-kind-runner"},
};

BridgeRoot::BridgeRoot(const std::string &conf) : root(sandbox::make_root())
{
	put("/etc/korvane-guest.conf", conf);
	for (const auto &f : frontends)
		sandbox::put_copy(root, integration + f.first, sandbox::built(f.second));
	sandbox::put_copy(root, "/opt/korvane/bin/hxr_wrapper", sandbox::built("hxr_wrapper"));
	for (const std::string &tool :
	     {guest_sh, guest_perl, guest_service, guest_initctl, host_invoke, host_update,
	      host_service, host_initctl, host_systemctl})
		sandbox::put_recorder(root, tool);
}

sandbox::Result
BridgeRoot::run(const std::string &tool, const std::vector<std::string> &args,
                const sandbox::Options &opts, const std::string &argv0,
                const std::vector<std::string> &env) const
{
	// argv[0] is the name the front end sees, which may differ from the installed tool it is
	// started from.
	std::vector<std::string> argv = {argv0.empty() ? tool : argv0};
	argv.insert(argv.end(), args.begin(), args.end());
	return sandbox::run_as(root, integration + tool, argv, env, opts);
}

std::vector<sandbox::Record>
BridgeRoot::records(const std::string &path) const
{
	return sandbox::records(root, path);
}

void
BridgeRoot::put(const std::string &path, const std::string &content, mode_t mode) const
{
	sandbox::put_file(root, path, content, mode);
}

void
BridgeRoot::remove(const std::string &path) const
{
	sandbox::remove_path(root, path);
}

bool
BridgeRoot::exists(const std::string &path) const
{
	return sandbox::exists(root, path);
}

std::string
BridgeRoot::slurp(const std::string &path) const
{
	return sandbox::slurp(root, path);
}

struct stat
BridgeRoot::status(const std::string &path) const
{
	struct stat st = {};
	// On failure the test is marked failed and a zeroed status is returned, so callers still get a
	// value.
	if (stat(sandbox::host_path(root, path).c_str(), &st) != 0)
		ADD_FAILURE() << "stat " << path;
	return st;
}

void
BridgeRoot::set_mtime(const std::string &path, time_t seconds) const
{
	// Both the access and the modification time are set to seconds.
	struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
	if (utimensat(AT_FDCWD, sandbox::host_path(root, path).c_str(), times, 0) != 0)
		ADD_FAILURE() << "utimensat " << path;
}

void
BridgeRoot::record_definition_programs() const
{
	for (const std::string &name : definition_programs)
		sandbox::put_recorder(root, integration + name);
}

void
BridgeRoot::install_definition_programs() const
{
	for (const std::string &name : definition_programs)
		sandbox::put_copy(root, integration + name, sandbox::built(name));
	sandbox::put_copy(root, "/usr/bin/exec-prefixer", sandbox::built("exec-prefixer"));
}

std::string
failed_check(const std::string &program, const std::string &file, const std::string &source_text,
             const std::string &function, const std::string &expression, int nth)
{
	int line = sandbox::source_line(file, source_text, nth);
	// A text that is not found fails the test, but the message is still built and returned.
	EXPECT_GT(line, 0) << source_text << " not found in " << file;
	return program + ": " + file + ":" + std::to_string(line) + ": " + function +
	       ": Assertion `" + expression + "' failed.\n";
}

// Opens the directory of path (creating what is missing) a component at a
// time; returns its descriptor and leaves the file name in *name.
static int
open_deep_parent(const std::string &root, const std::string &path, std::string *name)
{
	int fd = open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
	// Scanning starts at index 1, past the leading slash.
	size_t at = 1, slash;
	while (fd >= 0 && (slash = path.find('/', at)) != std::string::npos) {
		std::string part = path.substr(at, slash - at);
		at = slash + 1;
		// Doubled slashes give empty parts, which are skipped.
		if (part.empty())
			continue;
		// A failed mkdirat is ignored, since the part may already exist; the openat that follows
		// decides, and a -1 there ends the loop.
		mkdirat(fd, part.c_str(), 0755);
		int next = openat(fd, part.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
		close(fd);
		fd = next;
	}
	*name = path.substr(at);
	// name is what follows the last slash, empty when path ends in one; fd is -1 when any
	// directory could not be opened.
	return fd;
}

bool
put_deep_file(const std::string &root, const std::string &path, const std::string &content,
              mode_t mode)
{
	std::string name;
	int dir = open_deep_parent(root, path, &name);
	if (dir < 0)
		return false;
	int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	close(dir);
	if (fd < 0)
		return false;
	// fchmod sets the exact mode, since the mode given to openat is narrowed by the umask.
	bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size() &&
	          fchmod(fd, mode) == 0;
	// close runs even after a failed write, so the descriptor is not left open.
	return close(fd) == 0 && ok;
}

bool
put_deep_link(const std::string &root, const std::string &path, const std::string &target)
{
	std::string name;
	int dir = open_deep_parent(root, path, &name);
	if (dir < 0)
		return false;
	bool ok = symlinkat(target.c_str(), dir, name.c_str()) == 0;
	close(dir);
	return ok;
}

std::string
deep_dir(size_t len)
{
	std::string dir = "/srv/";
	while (dir.size() < len) {
		// Each part is at most 200 characters plus its slash. For len 207, one part of 200 brings
		// the size to 206; the next part would be empty, so the loop stops and the last part grows
		// by one d to reach 207.
		size_t part = std::min<size_t>(200, len - dir.size() - 1);
		if (part == 0) // one character left: make the last part longer instead
			break;
		dir += std::string(part, 'd') + "/";
	}
	if (dir.size() < len) {
		dir.pop_back();
		dir += "d/";
	}
	return dir;
}

sandbox::Options
as_nobody()
{
	sandbox::Options o;
	// Both the user and the group are 65534, so the program runs with that one group.
	o.uid = nobody_id;
	o.gid = nobody_id;
	return o;
}
