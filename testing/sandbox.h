// Process-level test support: a private mount namespace for the whole test
// process, throwaway roots to chroot into, and runs of the real built
// binaries at their real fixed paths inside those roots.
//
// Nothing here touches the machine's own /etc, /opt or /usr: the test
// process unshares its mount namespace first and mounts a tmpfs over /tmp,
// and every root lives on that tmpfs, with the host's /usr seen through an
// overlay whose upper layer is the root's own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace sandbox
{

// What failed, with the system's error text: for a test's message.
std::string errtext(const std::string &what);

// Enters the namespace. Call once from main() before any test runs.
void init();
// Empty when the sandbox is usable, else why not.
const std::string &unavailable_reason();

// Fails under CI (CI=true), where the sandbox must be usable; skips
// elsewhere with the reason.
#define REQUIRE_SANDBOX()                                                                          \
	do {                                                                                       \
		if (!sandbox::unavailable_reason().empty()) {                                      \
			if (sandbox::under_ci())                                                   \
				FAIL() << "sandbox needed under CI: "                              \
				       << sandbox::unavailable_reason();                           \
			GTEST_SKIP()                                                               \
			    << "no private mount namespace: " << sandbox::unavailable_reason();    \
		}                                                                                  \
	} while (0)
bool under_ci();

// Directory of the built programs (build/bin).
std::string bin_dir();
std::string built(const std::string &name);

// A fresh root: /usr is an overlay of the host's /usr, bin, sbin, lib and
// lib64 link into it as on the host, /proc and /dev are the host's, and
// etc, opt, srv, tmp and var are empty. Returns the root's path as the test
// process sees it.
std::string make_root();

// Files inside a root, by the path the chrooted programs see.
std::string host_path(const std::string &root, const std::string &path);
void put_file(const std::string &root, const std::string &path, const std::string &content,
              mode_t mode = 0644);
void put_copy(const std::string &root, const std::string &path, const std::string &source,
              mode_t mode = 0755);
void put_link(const std::string &root, const std::string &path, const std::string &target);
void make_dirs(const std::string &root, const std::string &path, mode_t mode = 0755);
// An empty tmpfs over path (made if missing), so that nothing of the
// host's shows there, whatever the root's lower layers hold.
void mount_tmpfs(const std::string &root, const std::string &path);
bool exists(const std::string &root, const std::string &path);
std::string slurp(const std::string &root, const std::string &path);
void remove_path(const std::string &root, const std::string &path);

struct Options {
	uid_t uid = (uid_t)-1; // run as this user (real and effective), -1: stay root
	gid_t gid = (gid_t)-1;
	std::vector<gid_t> groups; // supplementary groups when gid is set (none by default)
	mode_t umask = (mode_t)-1; // start with this umask, -1: the test process's (022)
	struct Limit {
		int resource;
		rlim_t soft, hard;
	};
	std::vector<Limit> limits; // start with these limits
	std::string cwd = "/";     // start in this folder of the root
	std::string stdin_data;
	bool stdin_closed = false;        // no descriptor 0 at all
	std::string stdin_path;           // open this (read-only) as descriptor 0 instead
	std::string stdout_path;          // open this (write-only) as descriptor 1 instead
	bool stdout_closed = false;       // no descriptor 1 at all
	std::vector<int> extra_fds;       // descriptors of the caller's to keep open in the child
	std::vector<int> ignored_signals; // start with these signals ignored
	std::vector<int> blocked_signals; // start with these signals blocked
	// Enter the root as a container does, by pivot_root in a mount
	// namespace of the child's own, rather than by chroot: the kernel
	// gives no user namespace to a chrooted process.
	bool pivot_root = false;
	// With uid set: the program keeps all of root's capabilities (ambient)
	// under that identity. A caller that holds them is raised as by a
	// set-user-ID root install, without the secure execution mode that a
	// sanitizer runtime does not start in.
	bool keep_root_capabilities = false;
	// Runs in the child before it enters the root, as root still; it ends
	// the child with status 125 on failure.
	std::function<void()> before_enter;
	int timeout_ms = 30000;
};

struct Child {
	pid_t pid = -1;
	int in_fd = -1, out_fd = -1, err_fd = -1;
	std::string in, out, err; // in: what is still to be written to its stdin
	int status = -1;
	bool exited = false;
};

// Starts argv[0] (a path inside the root) with exactly this argv and env.
Child start(const std::string &root, const std::vector<std::string> &argv,
            const std::vector<std::string> &env, const Options &opts = Options());
// Start with a different argv[0] than the path executed.
Child start_as(const std::string &root, const std::string &path,
               const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const Options &opts = Options());
// Pumps the child's output until pred() holds or the bound passes.
bool wait_until(Child &c, const std::function<bool()> &pred, int timeout_ms);
// Waits for the child's end (bounded) and collects its output; kills it
// and fails the test when the bound passes.
void finish(Child &c, int timeout_ms = 30000);

struct Result {
	int status = -1; // raw wait status
	std::string out, err;
	bool exited() const;
	int code() const; // exit code, -1 when it did not exit
	int signal() const;
};
Result run(const std::string &root, const std::vector<std::string> &argv,
           const std::vector<std::string> &env = {}, const Options &opts = Options());
Result run_as(const std::string &root, const std::string &path,
              const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const Options &opts = Options());

// What the recorder stand-in wrote about one of its runs.
struct Record {
	std::vector<std::string> argv;
	std::map<std::string, std::string> env;
	std::vector<std::string> env_order;
	uid_t ruid = 0, euid = 0;
	gid_t rgid = 0, egid = 0;
	std::vector<int> fds;    // open descriptors, the recorder's own excluded
	std::string sig_blocked; // SigBlk of /proc/self/status
	std::string sig_ignored; // SigIgn of /proc/self/status
	std::string umask;       // Umask of /proc/self/status
	std::string groups;      // Groups of /proc/self/status
	// Uid and Gid of /proc/self/status: real, effective, saved and file
	// system ID, a tab between each.
	std::string uids, gids;
	std::map<std::string, std::string> limits; // "fsize", "stack", ...: "SOFT HARD"
	pid_t pid = 0;
	std::string cwd;       // its working directory
	std::string cwd_id;    // its working directory's "DEV:INO"
	bool finished = false; // it reached its end after any waiting
};
// Installs the recorder at path (inside the root); behaviour lines go to
// path + ".behaviour": "exit N", "signal N", "wait-file PATH". Its record
// file is made writable for every user, so that it can record runs under
// any identity.
void put_recorder(const std::string &root, const std::string &path,
                  const std::string &behaviour = "");
std::vector<Record> records(const std::string &root, const std::string &recorder_path);

// The number of the line of a source file (a path from the top of the
// repository) that holds text for the nth time, or -1: checks report the
// real line they stand on.
int source_line(const std::string &file, const std::string &text, int nth = 1);

} // namespace sandbox
