// The sandbox's roots: a private mount namespace for the test process,
// roots built in it, and the files put into them.
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sandbox
{

namespace
{

// The reason starts non-empty, so a run that never calls init() sees the sandbox as unusable; init
// clears it only after every step has worked.
std::string reason = "sandbox::init() was not called";
// Counts the roots made so far, so each make_root call gets a new directory.
int root_count;

bool
mount_or_say(const char *src, const char *dst, const char *type, unsigned long flags,
             const char *data, std::string *why)
{
	// why is written only on failure.
	if (mount(src, dst, type, flags, data) == 0)
		return true;
	*why = errtext(std::string("mount ") + (type ? type : "") + " on " + dst);
	return false;
}

void
write_all(int fd, const std::string &s)
{
	// Carries on after partial writes and EINTR; any other error, or a write of nothing, ends the
	// loop with the rest unwritten.
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n = write(fd, s.data() + off, s.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		off += (size_t)n;
	}
}

// A checkout or build under /tmp would vanish under the new tmpfs: its
// top folder there is bound back at the same path.
bool
keep_checkout_in_sight(int old_tmp, std::string *why)
{
	std::string bound;
	for (const std::string dir : {KORVANE_BIN_DIR, KORVANE_SOURCE_DIR}) {
		if (dir.rfind("/tmp/", 0) != 0)
			continue;
		// "/tmp/build-x/bin" gives "build-x"; "/tmp/x", with no later slash, gives "x", because
		// substr takes the rest.
		std::string top = dir.substr(5, dir.find('/', 5) - 5);
		// Where the binary and source directories share one top folder, it is bound only once.
		if (top == bound)
			continue;
		// old_tmp was opened before the tmpfs covered /tmp, so this path still reaches the folder
		// underneath.
		std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
		std::string to = "/tmp/" + top;
		if (mkdir(to.c_str(), 0755) != 0) {
			*why = errtext("mkdir " + to);
			return false;
		}
		if (!mount_or_say(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr,
		                  why))
			return false;
		bound = top;
	}
	return true;
}

} // namespace

std::string
errtext(const std::string &what)
{
	return what + ": " + strerror(errno);
}

void
init()
{
	std::string why;
	// A child that stops reading its stdin must not end the test process.
	signal(SIGPIPE, SIG_IGN);
	// Files and directories the tests make get the modes they ask for,
	// whatever umask the test run was started with.
	umask(022);
	// A mount namespace of the process's own, made recursively private next, keeps the tmpfs and
	// every later mount out of the host's namespace.
	if (unshare(CLONE_NEWNS) != 0) {
		reason = errtext("unshare(CLONE_NEWNS)");
		return;
	}
	if (!mount_or_say(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, &why)) {
		reason = why;
		return;
	}
	// Must be opened before the tmpfs is mounted over /tmp, or the folders under it could not be
	// bound back.
	int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
	bool ok = mount_or_say("sandbox", "/tmp", "tmpfs", 0, "mode=1777", &why) &&
	          keep_checkout_in_sight(old_tmp, &why);
	close(old_tmp);
	if (!ok) {
		reason = why;
		return;
	}
	reason.clear();
}

const std::string &
unavailable_reason()
{
	return reason;
}

bool
under_ci()
{
	// Only the exact value "true" counts.
	const char *ci = getenv("CI");
	return ci && strcmp(ci, "true") == 0;
}

std::string
bin_dir()
{
	return KORVANE_BIN_DIR;
}

std::string
built(const std::string &name)
{
	return bin_dir() + "/" + name;
}

std::string
host_path(const std::string &root, const std::string &path)
{
	return root + path;
}

void
make_dirs(const std::string &root, const std::string &path, mode_t mode)
{
	std::string full = host_path(root, path);
	// Starts past the root's own path, which must exist; each prefix that ends at a slash, and
	// then the whole path, is made, and EEXIST is ignored: root "/tmp/root-1" with path "/a/b"
	// makes /tmp/root-1/a, then /tmp/root-1/a/b.
	for (size_t i = root.size() + 1; i <= full.size(); i++) {
		if (i == full.size() || full[i] == '/') {
			std::string part = full.substr(0, i);
			if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
				ADD_FAILURE() << errtext("mkdir " + part);
		}
	}
}

void
mount_tmpfs(const std::string &root, const std::string &path)
{
	make_dirs(root, path);
	std::string why;
	if (!mount_or_say("sandbox", host_path(root, path).c_str(), "tmpfs", 0, "mode=0755", &why))
		ADD_FAILURE() << why;
}

static void
make_parent(const std::string &root, const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		make_dirs(root, path.substr(0, slash));
}

void
put_file(const std::string &root, const std::string &path, const std::string &content, mode_t mode)
{
	make_parent(root, path);
	std::string full = host_path(root, path);
	// Any file or link already at the path is removed first, so the file is made new and never
	// written through a link.
	unlink(full.c_str());
	int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0) {
		ADD_FAILURE() << errtext("create " + full);
		return;
	}
	write_all(fd, content);
	// Gives the exact mode, from which open's umask would have taken bits, such as 0666 for a
	// record file.
	fchmod(fd, mode);
	close(fd);
}

void
put_copy(const std::string &root, const std::string &path, const std::string &source, mode_t mode)
{
	std::ifstream in(source, std::ios::binary);
	if (!in) {
		ADD_FAILURE() << "cannot read " << source;
		return;
	}
	std::stringstream ss;
	ss << in.rdbuf();
	put_file(root, path, ss.str(), mode);
}

void
put_link(const std::string &root, const std::string &path, const std::string &target)
{
	make_parent(root, path);
	std::string full = host_path(root, path);
	unlink(full.c_str());
	if (symlink(target.c_str(), full.c_str()) != 0)
		ADD_FAILURE() << errtext("symlink " + full);
}

bool
exists(const std::string &root, const std::string &path)
{
	struct stat st;
	return lstat(host_path(root, path).c_str(), &st) == 0;
}

std::string
slurp(const std::string &root, const std::string &path)
{
	std::ifstream in(host_path(root, path), std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void
remove_path(const std::string &root, const std::string &path)
{
	std::string full = host_path(root, path);
	// unlink takes files and links, and rmdir takes empty directories; anything else fails the
	// test.
	if (unlink(full.c_str()) != 0 && rmdir(full.c_str()) != 0)
		ADD_FAILURE() << errtext("remove " + full);
}

std::string
make_root()
{
	// Roots are /tmp/root-1, /tmp/root-2, ... on the tmpfs; the ".layers" folder beside each one
	// holds the overlay's upper and work directories, outside the merged tree.
	std::string root = "/tmp/root-" + std::to_string(++root_count);
	std::string scratch = root + ".layers";
	std::string why;
	for (const std::string &d :
	     {root, scratch, scratch + "/usr", scratch + "/usr.work", root + "/usr"})
		if (mkdir(d.c_str(), 0755) != 0)
			ADD_FAILURE() << errtext("mkdir " + d);
	std::string opts =
	    "lowerdir=/usr,upperdir=" + scratch + "/usr,workdir=" + scratch + "/usr.work";
	// The host's /usr is the lower layer, and writes land in the root's own scratch/usr.
	if (!mount_or_say("overlay", (root + "/usr").c_str(), "overlay", 0, opts.c_str(), &why))
		ADD_FAILURE() << why;
	for (const char *d : {"/etc", "/opt", "/srv", "/var", "/proc", "/dev", "/root"})
		make_dirs(root, d);
	make_dirs(root, "/tmp", 01777);
	// make_dirs' mode passes through umask 022, so chmod sets the sticky, world-writable mode.
	chmod((root + "/tmp").c_str(), 01777);
	for (const char *d : {"bin", "sbin", "lib", "lib64", "lib32", "libx32"}) {
		std::string host = std::string("/") + d;
		char target[256];
		ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
		// Only names that are links on the host are linked, with the target text copied unchanged;
		// a real directory or a missing name is left out.
		if (n > 0) { // merged /usr: keep the host's links
			target[n] = 0;
			if (symlink(target, (root + host).c_str()) != 0)
				ADD_FAILURE() << errtext("symlink " + root + host);
		}
	}
	if (!mount_or_say("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr,
	                  &why) ||
	    !mount_or_say("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr,
	                  &why))
		ADD_FAILURE() << why;
	return root;
}

int
source_line(const std::string &file, const std::string &text, int nth)
{
	std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/" + file);
	std::string line;
	// Lines count from 1, and each match lowers nth, so nth 2 gives the second matching line; a
	// missing file or too few matches gives -1.
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(text) != std::string::npos && --nth == 0)
			return n;
	return -1;
}

} // namespace sandbox
