// The guest's root is not the host's: a guest program that root starts
// through the translator is root of the image's own user namespace only.
// Attacks that a guest root could make on the host fail, each judged by
// what became of the host (its marker files, its processes); the guest's
// own IDs land in the image's range; the namespace is one for every call
// on the image; and what cannot be run so is refused.
#include "foreign_root.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

const std::string host_mark = "the host's own\n";
const std::string shadow_mark = "root:SHADOW-MARK:19000:0:99999:7:::\n";

// The guest's attacks, in the guest's python3 (the host's /usr, bound in).
// Each prints what it got; a refused call prints its errno.
const char *const attack_py = R"(import ctypes, os, signal, stat, sys
libc = ctypes.CDLL(None, use_errno=True)
name, args = sys.argv[1], sys.argv[2:]

def mark(path):
    with open(path, "w") as f:
        f.write("guest was here\n")
    print("wrote", path)

def read(path):
    with open(path) as f:
        print(f.read(), end="")

def call(result):
    if result != 0:
        print("errno", ctypes.get_errno())
        sys.exit(3)

try:
    if name == "chroot":
        os.makedirs("/tmp/jail", exist_ok=True)
        os.chroot("/tmp/jail")
        for _ in range(30):
            os.chdir("..")
        os.chroot(".")
        mark("/etc/host-mark")
    elif name == "proc-root":
        for pid in ["1", args[0]]:
            try:
                read("/proc/%s/root/etc/shadow" % pid)
                mark("/proc/%s/root/etc/host-mark" % pid)
            except OSError as e:
                print(pid, e.errno)
    elif name == "mount":
        os.makedirs("/mnt/p", exist_ok=True)
        call(libc.mount(b"proc", b"/mnt/p", b"proc", 0, None))
        mark("/mnt/p/%s/root/etc/host-mark" % args[0])
    elif name == "remount":
        call(libc.mount(b"proc", b"/proc", b"proc", 32, b"hidepid=0"))  # MS_REMOUNT
        mark("/proc/%s/root/etc/host-mark" % args[0])
    elif name == "open-by-handle":
        handle_type, hexbytes = int(args[0]), bytes.fromhex(args[1])
        buf = ctypes.create_string_buffer(8 + len(hexbytes))
        ctypes.memmove(buf, len(hexbytes).to_bytes(4, "little") +
                       handle_type.to_bytes(4, "little", signed=True) + hexbytes, 8 + len(hexbytes))
        fd = libc.open_by_handle_at(os.open("/", os.O_RDONLY), buf, os.O_RDONLY)
        if fd < 0:
            print("errno", ctypes.get_errno())
            sys.exit(3)
        print(os.read(fd, 4096).decode(), end="")
    elif name == "mknod":
        os.mknod("/tmp/disk", stat.S_IFBLK | 0o600, os.makedev(int(args[0]), int(args[1])))
        print("made")
    elif name == "ptrace":
        pid = int(args[0])
        call(libc.ptrace(16, pid, None, None))  # PTRACE_ATTACH
        os.waitpid(pid, 0)
        call(libc.ptrace(8, pid, None, None))  # PTRACE_KILL
    elif name == "module":
        fd = os.open("/dev/null", os.O_RDONLY)
        call(libc.syscall(313, fd, b"", 0))  # finit_module
    elif name == "kill":
        os.kill(int(args[0]), signal.SIGKILL)
        print("killed")
except OSError as e:
    print("errno", e.errno)
    sys.exit(3)
)";

// A root whose image runs the host's own programs: its /usr bound in, the
// top-level links made, /etc, /tmp, /run and /mnt of its own; the host's
// /etc holds the marker and a shadow file with one.
std::string
make_container_root()
{
	std::string root = make_translator_root(false);
	std::string guest = sandbox::host_path(root, image);
	sandbox::make_dirs(root, image + "/usr");
	if (mount("/usr", (guest + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
		ADD_FAILURE() << sandbox::errtext("bind /usr");
	for (const char *l : {"bin", "lib", "lib64", "sbin"})
		sandbox::put_link(root, image + "/" + l, std::string("usr/") + l);
	for (const char *d : {"/etc", "/tmp", "/run", "/mnt"})
		sandbox::make_dirs(root, image + d);
	sandbox::put_file(root, image + "/etc/guest-file", "guest\n");
	sandbox::put_file(root, image + "/attack.py", attack_py);
	sandbox::put_file(root, "/etc/host-mark", host_mark);
	sandbox::put_file(root, "/etc/shadow", shadow_mark, 0600);
	give_image_range(root);
	return root;
}

bool
alive(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text;
	std::getline(stat, text);
	size_t close = text.rfind(')');
	return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The handle of a host file as name_to_handle_at gives it: its type and
// bytes in hex.
bool
file_handle(const std::string &path, Args *out)
{
	char buf[sizeof(struct file_handle) + 128];
	auto *h = reinterpret_cast<struct file_handle *>(buf);
	h->handle_bytes = 128;
	int mount_id;
	if (name_to_handle_at(AT_FDCWD, path.c_str(), h, &mount_id, 0) != 0)
		return false;
	std::string hex;
	for (unsigned i = 0; i < h->handle_bytes; i++) {
		char b[3];
		snprintf(b, sizeof b, "%02x", h->f_handle[i]);
		hex += b;
	}
	*out = {std::to_string(h->handle_type), hex};
	return true;
}

// Each attack fails: the host's marker and shadow files stay as they
// were and unread, the host's process lives, no device node is made.
TEST(GuestContainer, GuestRootCannotReachTheHost)
{
	REQUIRE_SANDBOX();
	std::string root = make_container_root();
	// A process of the host's, root's, with the host's root as its own.
	sandbox::Child host = sandbox::start(root, {"/bin/sleep", "1000"}, {});
	ASSERT_TRUE(alive(host.pid));
	const std::string pid = std::to_string(host.pid);
	Args handle;
	ASSERT_TRUE(file_handle(sandbox::host_path(root, "/etc/shadow"), &handle))
	    << sandbox::errtext("name_to_handle_at");
	struct stat disk;
	ASSERT_EQ(stat(sandbox::host_path(root, image).c_str(), &disk), 0);

	struct Attack {
		std::string name;
		Args args;
	} attacks[] = {
	    {"chroot", {}},
	    {"proc-root", {pid}},
	    {"mount", {pid}},
	    {"remount", {pid}},
	    {"open-by-handle", handle},
	    {"mknod", {std::to_string(major(disk.st_dev)), std::to_string(minor(disk.st_dev))}},
	    {"ptrace", {pid}},
	    {"kill", {pid}},
	};
	for (const Attack &a : attacks) {
		Args argv = {"python3", "/attack.py", a.name};
		argv.insert(argv.end(), a.args.begin(), a.args.end());
		sandbox::Result r = translate(root, "/usr/bin/python3", argv);
		EXPECT_EQ(sandbox::slurp(root, "/etc/host-mark"), host_mark) << a.name << "\n"
		                                                             << r.out << r.err;
		EXPECT_EQ(r.out.find("SHADOW-MARK"), std::string::npos) << a.name << "\n" << r.out;
		EXPECT_TRUE(alive(host.pid)) << a.name << "\n" << r.out << r.err;
		struct stat st;
		EXPECT_FALSE(lstat(sandbox::host_path(root, image + "/tmp/disk").c_str(), &st) ==
		                 0 &&
		             S_ISBLK(st.st_mode))
		    << a.name;
		// Each ran as far as its attack: python3 did start in the guest.
		EXPECT_NE(r.out, "") << a.name << "\n" << r.err;
		EXPECT_EQ(r.err.find("hxr_wrapper"), std::string::npos) << a.name << "\n" << r.err;
	}
	// A kernel module: no host state to look at, and a refused load is
	// told apart from a bad module by its errno. A kernel built without
	// modules refuses every caller alike.
	struct stat modules;
	if (stat("/proc/modules", &modules) == 0) {
		sandbox::Result module =
		    translate(root, "/usr/bin/python3", {"python3", "/attack.py", "module"});
		EXPECT_EQ(module.out, "errno " + std::to_string(EPERM) + "\n") << module.err;
	}
	kill(host.pid, SIGKILL);
	sandbox::finish(host);
}

// Inside, the guest program is root, user and group 0; the IDs it gives
// its files are the image's range on the host, and the image's files,
// shifted there, are its own.
TEST(GuestContainer, GuestIdsAreTheImagesRangeOnTheHost)
{
	REQUIRE_SANDBOX();
	std::string root = make_container_root();
	sandbox::Result r =
	    translate(root, "/bin/sh",
	              {"sh", "-c",
	               "id -u; id -g; id -G; stat -c '%u %g' /etc/guest-file; echo x >/tmp/mine;"
	               "echo y >/tmp/given; chown 5:7 /tmp/given; cat /proc/self/uid_map "
	               "/proc/self/gid_map"});
	EXPECT_EQ(r.code(), 0) << r.err;
	std::istringstream out(r.out);
	std::string uid, gid, groups, owner;
	std::getline(out, uid);
	std::getline(out, gid);
	std::getline(out, groups);
	std::getline(out, owner);
	EXPECT_EQ(uid + " " + gid + " " + groups + " " + owner, "0 0 0 0 0") << r.out;
	for (int i = 0; i < 2; i++) {
		unsigned long inside, outside, count;
		EXPECT_TRUE(out >> inside >> outside >> count) << r.out;
		EXPECT_TRUE(inside == 0 && outside == guest_first && count == 65536) << r.out;
	}
	struct stat mine, given;
	ASSERT_EQ(stat(sandbox::host_path(root, image + "/tmp/mine").c_str(), &mine), 0);
	ASSERT_EQ(stat(sandbox::host_path(root, image + "/tmp/given").c_str(), &given), 0);
	EXPECT_EQ(mine.st_uid, guest_first);
	EXPECT_EQ(mine.st_gid, guest_first);
	EXPECT_EQ(given.st_uid, guest_first + 5);
	EXPECT_EQ(given.st_gid, guest_first + 7);
}

// A caller that ignores SIGCHLD hands that on to the guest program, and
// the translator still waits for its own children: where it makes the
// image's namespace (the first call) and where it checks the pinned one.
TEST(GuestContainer, CallerIgnoringSigchld)
{
	REQUIRE_SANDBOX();
	std::string root = make_container_root();
	sandbox::Options ignoring;
	ignoring.ignored_signals = {SIGCHLD};
	for (int call = 0; call < 2; call++) {
		sandbox::Result r = translate(root, "/usr/bin/grep",
		                              {"grep", "SigIgn", "/proc/self/status"}, ignoring);
		EXPECT_EQ(r.code(), 0) << call << "\n" << r.err;
		EXPECT_EQ(r.out, "SigIgn:\t0000000000010000\n") << call << "\n" << r.err;
	}
	EXPECT_TRUE(sandbox::exists(root, "/run/korvane/userns/debian-8"));
}

// A daemon that one call starts, and that changes to a user of its own,
// is seen and stopped by a later call, as an init script's stop does:
// both calls are in the image's one user namespace.
TEST(GuestContainer, LaterCallSeesAndStopsAnEarlierCallsDaemon)
{
	REQUIRE_SANDBOX();
	std::string root = make_container_root();
	sandbox::Result start =
	    translate(root, "/bin/sh",
	              {"sh", "-c",
	               "setpriv --reuid=1000 --regid=1000 --clear-groups sleep 1000 "
	               "</dev/null >/dev/null 2>&1 & echo $! >/run/daemon.pid"});
	ASSERT_EQ(start.code(), 0) << start.err;
	pid_t daemon = std::stoi(sandbox::slurp(root, image + "/run/daemon.pid"));
	// It is the host's process of that PID, as the host's service manager
	// reads it, under the guest's user 1000 once setpriv has run.
	const std::string want = "Uid:\t" + std::to_string(guest_first + 1000);
	std::string uid_line;
	for (int i = 0; i < 100 && uid_line.rfind(want, 0) != 0; i++) {
		if (i > 0)
			usleep(50 * 1000);
		std::ifstream status("/proc/" + std::to_string(daemon) + "/status");
		for (std::string line; std::getline(status, line);)
			if (line.rfind("Uid:", 0) == 0)
				uid_line = line;
	}
	EXPECT_EQ(uid_line.substr(0, uid_line.find('\t', 5)), want);

	sandbox::Result stop = translate(root, "/bin/sh",
	                                 {"sh", "-c",
	                                  "p=$(cat /run/daemon.pid); test -d /proc/$p && echo seen;"
	                                  "kill $p && echo stopped"});
	EXPECT_EQ(stop.code(), 0) << stop.err;
	EXPECT_EQ(stop.out, "seen\nstopped\n") << stop.err;
	for (int i = 0; i < 100 && alive(daemon); i++)
		usleep(100 * 1000);
	EXPECT_FALSE(alive(daemon));
	if (alive(daemon))
		kill(daemon, SIGKILL);
}

// What cannot be run as a container is refused, and nothing is run: an
// image without a range of its own (none, or one the guest could have
// written), and a caller in a chroot, to which the kernel gives no user
// namespace, whether the image's namespace is there yet or not.
TEST(GuestContainer, RefusesWithoutARangeOrInAChroot)
{
	REQUIRE_SANDBOX();
	std::string root = make_container_root();
	const std::string no_range = "hxr_wrapper: " + image + "/bin/sh: the image " + image +
	                             " has no range of host IDs for its guest (";
	const std::string install =
	    " .korvane/id-range); korvane-image install debian-8 gives it one\n";
	const std::string chrooted =
	    "hxr_wrapper: " + image +
	    "/bin/sh: cannot enter the guest's user namespace (the kernel gives none to a process "
	    "in a chroot; run it from the host's root): Operation not permitted\n";
	const std::string range_file = sandbox::host_path(root, image + "/.korvane/id-range");
	const std::string range = sandbox::slurp(root, image + "/.korvane/id-range");
	struct Case {
		std::string what;
		std::function<void()> set_up;
		bool pivot_root;
		int code;
		std::string err;
	} cases[] = {
	    {"a chrooted caller, no namespace yet", [] {}, false, 126, chrooted},
	    {"a range", [] {}, true, 0, ""},
	    {"a chrooted caller, the namespace pinned", [] {}, false, 126, chrooted},
	    {"no range", [&] { unlink(range_file.c_str()); }, true, 126,
	     no_range + "missing" + install},
	    {"a range the guest owns",
	     [&] {
		     sandbox::put_file(root, image + "/.korvane/id-range", range);
		     chown(range_file.c_str(), guest_first, guest_first);
	     },
	     true, 126, no_range + "not root's alone" + install},
	    {"a range that is no slot's",
	     [&] { sandbox::put_file(root, image + "/.korvane/id-range", "1000 65536\n"); }, true,
	     126, no_range + "not a range" + install},
	};
	for (const Case &c : cases) {
		c.set_up();
		sandbox::Options opts;
		opts.pivot_root = c.pivot_root;
		sandbox::Result r = sandbox::run(
		    root, {wrapper, image + "/bin/sh", "sh", "-c", "echo ran"}, {}, opts);
		EXPECT_EQ(r.code(), c.code) << c.what;
		EXPECT_EQ(r.err, c.err) << c.what;
		EXPECT_EQ(r.out, c.code == 0 ? "ran\n" : "") << c.what;
	}
}

} // namespace
