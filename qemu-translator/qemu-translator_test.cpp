// The translator wrapper: the image from the path and the refusals, the
// guest program run inside the image in the same process (argv0, exit
// status, signals, standard input), and foreign programs translated
// through a private binfmt_misc handler, their children included.
#include "foreign_root.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

// The first bytes of an ELF executable of the given machine: all that the
// translator and binfmt_misc look at.
std::string
elf_header(unsigned machine)
{
	std::string h(64, '\0');
	h.replace(0, 8,
	          "\x7f"
	          "ELF\x02\x01\x01\x00",
	          8);
	h[16] = 2; // ET_EXEC
	h[18] = (char)(machine & 0xff);
	h[19] = (char)(machine >> 8);
	return h;
}

std::string
last_line(const std::string &text)
{
	size_t end = text.size();
	if (end > 0 && text[end - 1] == '\n')
		end--;
	size_t start = text.rfind('\n', end - 1);
	return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// A program of the host's own architecture: the recorder, which writes
// what it was started with beside its own path, as it sees that path.
TEST(QemuTranslator, SameArchitectureProgramRunsInsideTheImage)
{
	REQUIRE_SANDBOX();
	std::string root = make_translator_root(false);
	const std::string prog = image + "/usr/bin/prog";
	// The same program at the same guest path outside the image, which
	// must not be the one that runs.
	sandbox::put_recorder(root, prog);
	sandbox::put_recorder(root, "/usr/bin/prog");
	struct Case {
		std::string behaviour;
		Args argv;
		int code, signal;
	} cases[] = {
	    {"", {"prog"}, 0, 0},
	    {"exit 3", {"another-name", "a", "b c", ""}, 3, 0},
	    {"signal 15", {"prog", "--term"}, -1, SIGTERM},
	};
	for (const Case &c : cases) {
		sandbox::put_file(root, prog + ".behaviour", c.behaviour);
		size_t before = sandbox::records(root, prog).size();
		sandbox::Options opts;
		opts.ignored_signals = {SIGUSR1};
		sandbox::Result r = translate(root, "/usr/bin/prog", c.argv, opts);
		EXPECT_EQ(r.code(), c.code) << c.behaviour << "\n" << r.err;
		EXPECT_EQ(r.signal(), c.signal) << c.behaviour;
		std::vector<sandbox::Record> recs = sandbox::records(root, prog);
		ASSERT_EQ(recs.size(), before + 1) << c.behaviour << "\n" << r.err;
		EXPECT_EQ(recs.back().argv, c.argv);
		EXPECT_EQ(recs.back().env.at("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
		EXPECT_EQ(recs.back().sig_ignored, "0000000000000200") << "SIGUSR1 stays ignored";
		EXPECT_EQ(recs.back().fds, std::vector<int>({0, 1, 2}));
	}
	EXPECT_TRUE(sandbox::records(root, "/usr/bin/prog").empty());
}

TEST(QemuTranslator, RefusesWhatItCannotRun)
{
	REQUIRE_SANDBOX();
	std::string root = make_translator_root(false);
	const std::string outside =
	    ": not a program inside an image, /opt/korvane/images/NAME/PATH\n";
	sandbox::put_copy(root, image + "/bin/true", sandbox::built("recorder"));
	// A guest link that points out of the image resolves inside it.
	sandbox::put_link(root, image + "/bin/escape", "/../../../../usr/bin/escaped");
	sandbox::put_recorder(root, "/usr/bin/escaped");
	sandbox::put_file(root, image + "/bin/exotic", elf_header(0x7777), 0755);
	sandbox::put_file(root, image + "/bin/exotic-script", "#!/bin/exotic -x\n", 0755);
	sandbox::put_file(root, image + "/bin/arm64", elf_header(183), 0755);
	const std::string no_handler =
	    " programs: no binfmt_misc handler for them, neither registered with the F flag nor "
	    "in /etc/binfmt.d or /usr/lib/binfmt.d (qemu-user-static provides them)\n";
	struct Case {
		Args args;
		uid_t uid;
		int code;
		std::string err;
	} cases[] = {
	    {{}, 0, 2, "usage: qemu-translator /opt/korvane/images/NAME/PATH argv0 [arg ...]\n"},
	    {{image + "/bin/true"},
	     0,
	     2,
	     "usage: qemu-translator /opt/korvane/images/NAME/PATH argv0 [arg ...]\n"},
	    {{"/usr/bin/true", "true"}, 0, 127, "hxr_wrapper: /usr/bin/true" + outside},
	    {{"/opt/korvane/images/", "x"}, 0, 127, "hxr_wrapper: /opt/korvane/images/" + outside},
	    {{"/opt/korvane/images/debian-8", "x"},
	     0,
	     127,
	     "hxr_wrapper: /opt/korvane/images/debian-8" + outside},
	    {{"/opt/korvane/images/debian-8//", "x"},
	     0,
	     127,
	     "hxr_wrapper: /opt/korvane/images/debian-8//" + outside},
	    {{"/opt/korvane/images/../bin/true", "x"},
	     0,
	     127,
	     "hxr_wrapper: /opt/korvane/images/../bin/true" + outside},
	    {{"/opt/korvane/images/./debian-8/bin/true", "x"},
	     0,
	     127,
	     "hxr_wrapper: /opt/korvane/images/./debian-8/bin/true" + outside},
	    {{"/opt/korvane/imagesX/bin/true", "x"},
	     0,
	     127,
	     "hxr_wrapper: /opt/korvane/imagesX/bin/true" + outside},
	    {{"/opt/korvane/images/nosuch/bin/true", "x"},
	     0,
	     127,
	     "hxr_wrapper: /opt/korvane/images/nosuch/bin/true: no image at "
	     "/opt/korvane/images/nosuch: No such file or directory\n"},
	    {{image + "/bin/missing", "x"},
	     0,
	     127,
	     "hxr_wrapper: cannot run /bin/missing in " + image + ": No such file or directory\n"},
	    {{image + "/bin/escape", "x"},
	     0,
	     127,
	     "hxr_wrapper: cannot run /bin/escape in " + image + ": No such file or directory\n"},
	    // A caller who is not root, in a chroot: no user namespace for them.
	    {{image + "/bin/sh", "x"},
	     65534,
	     126,
	     "hxr_wrapper: " + image +
	         "/bin/sh: cannot make a user namespace to run the guest program in (this host may "
	         "not give users one: see user.max_user_namespaces, "
	         "kernel.unprivileged_userns_clone or AppArmor's "
	         "kernel.apparmor_restrict_unprivileged_userns; or the caller is in a chroot): "
	         "Operation not permitted\n"},
	    {{image + "/bin/exotic", "x"},
	     0,
	     126,
	     "hxr_wrapper: " + image + "/bin/exotic: cannot run ELF machine 30583" + no_handler},
	    {{image + "/bin/exotic-script", "x"},
	     0,
	     126,
	     "hxr_wrapper: " + image + "/bin/exotic-script: cannot run ELF machine 30583" +
	         no_handler},
	};
	give_image_range(root);
	for (const Case &c : cases) {
		Args argv = {wrapper};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		sandbox::Options opts;
		if (c.uid != 0)
			opts.uid = opts.gid = c.uid;
		// Root enters the guest's user namespace, which the kernel gives
		// no chrooted process.
		opts.pivot_root = c.uid == 0;
		sandbox::Result r = sandbox::run(root, argv, {}, opts);
		std::string what = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(r.code(), c.code) << what;
		EXPECT_EQ(r.err, c.err) << what;
	}
	EXPECT_TRUE(sandbox::records(root, "/usr/bin/escaped").empty());

	// An administrator's empty rule file masks the package's of that name.
	sandbox::put_file(root, "/etc/binfmt.d/qemu-aarch64.conf", "");
	sandbox::Result masked = sandbox::run(root, {wrapper, image + "/bin/arm64", "x"});
	EXPECT_EQ(masked.code(), 126);
	EXPECT_EQ(masked.err,
	          "hxr_wrapper: " + image + "/bin/arm64: cannot run aarch64" + no_handler);
	// A caller who is not root is told the same.
	sandbox::Options user;
	user.uid = user.gid = 65534;
	user.pivot_root = true;
	masked = sandbox::run(root, {wrapper, image + "/bin/arm64", "x"}, {}, user);
	EXPECT_EQ(masked.code(), 126);
	EXPECT_EQ(masked.err,
	          "hxr_wrapper: " + image + "/bin/arm64: cannot run aarch64" + no_handler);

	sandbox::Result help = sandbox::run(root, {wrapper, "--help"});
	EXPECT_EQ(help.code(), 0);
	EXPECT_EQ(help.out,
	          "usage: qemu-translator /opt/korvane/images/NAME/PATH argv0 [arg ...]\n");
	sandbox::Result version = sandbox::run(root, {wrapper, "--version"});
	EXPECT_EQ(version.code(), 0);
	EXPECT_EQ(version.out, "qemu-translator " KORVANE_VERSION "\n");
}

// A caller who is not root: the guest program runs in the image, in the
// same process, as that caller with nothing raised (the image's
// set-user-ID program included), sees the caller's home, display sockets
// and runtime directory and the image's files, not the host's, and
// leaves nothing in the image or in the host's /tmp.
TEST(QemuTranslator, CallerWhoIsNotRootRunsAsThemselvesInTheImage)
{
	REQUIRE_SANDBOX();
	std::string root = make_translator_root(false);
	std::string guest = sandbox::host_path(root, image);
	sandbox::make_dirs(root, image + "/usr");
	ASSERT_EQ(mount("/usr", (guest + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
	    << sandbox::errtext("bind /usr");
	for (const char *l : {"bin", "lib", "lib64", "sbin"})
		sandbox::put_link(root, image + "/" + l, std::string("usr/") + l);
	sandbox::put_file(root, image + "/etc/guest-mark", "guest\n");
	sandbox::put_file(root, "/etc/host-mark", "host\n");
	sandbox::put_copy(root, image + "/opt/raise-id", "/usr/bin/id");
	ASSERT_EQ(chmod(sandbox::host_path(root, image + "/opt/raise-id").c_str(), 04755), 0);
	const uid_t desk = 4711;
	sandbox::make_dirs(root, "/home/desk");
	sandbox::put_file(root, "/home/desk/mark", "home\n");
	sandbox::make_dirs(root, "/tmp/.X11-unix", 01777);
	sandbox::put_file(root, "/tmp/.X11-unix/X9", "display\n");
	sandbox::make_dirs(root, "/run/user");
	sandbox::make_dirs(root, "/run/user/4711", 0700);
	sandbox::put_file(root, "/run/user/4711/bus", "bus\n");
	for (const char *p : {"/home/desk", "/run/user/4711"})
		ASSERT_EQ(chown(sandbox::host_path(root, p).c_str(), desk, desk), 0);

	sandbox::Options opts;
	opts.uid = opts.gid = desk;
	opts.pivot_root = true;
	opts.cwd = "/home/desk";
	sandbox::Child c = sandbox::start(
	    root,
	    {wrapper, image + "/bin/sh", "sh", "-c",
	     "echo \"$(id -u) $(id -g) $(id -G)\"; grep -E '^(CapEff|NoNewPrivs):' "
	     "/proc/self/status;"
	     "/opt/raise-id -u; cat /etc/guest-mark mark /tmp/.X11-unix/X9 "
	     "\"$XDG_RUNTIME_DIR/bus\";"
	     "cat /etc/host-mark 2>&1; touch /etc/guest-mark 2>/dev/null || echo image kept;"
	     "echo left >/tmp/left; echo written >written; pwd; echo $$; exit 7"},
	    {"PATH=/usr/bin:/bin", "HOME=/home/desk", "DISPLAY=:9",
	     "XDG_RUNTIME_DIR=/run/user/4711"},
	    opts);
	pid_t pid = c.pid;
	sandbox::finish(c);
	EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 7) << c.status << "\n" << c.err;
	EXPECT_EQ(c.out,
	          "4711 4711 4711\nCapEff:\t0000000000000000\nNoNewPrivs:\t1\n4711\n"
	          "guest\nhome\ndisplay\nbus\n"
	          "cat: /etc/host-mark: No such file or directory\nimage kept\n/home/desk\n" +
	              std::to_string(pid) + "\n")
	    << c.err;
	EXPECT_EQ(sandbox::slurp(root, "/home/desk/written"), "written\n");
	EXPECT_FALSE(sandbox::exists(root, "/tmp/left"));
	EXPECT_FALSE(sandbox::exists(root, image + "/tmp/left"));
}

// The guest's own programs, arm64, through a private binfmt_misc handler:
// the machine, argv0, the process (the shell's $$ is the PID the caller
// started), the exit status, standard input, and a child of the guest
// program translated as well.
TEST(QemuTranslator, ForeignProgramsAreTranslatedInTheSameProcess)
{
	REQUIRE_FOREIGN_GUEST();
	std::string root = make_translator_root(true);
	sandbox::Options opts;
	opts.stdin_data = "from the caller\n";
	sandbox::Child c = sandbox::start(root,
	                                  {wrapper, image + "/bin/sh", "my-shell", "-c",
	                                   "read line; echo \"$0 $$ $(uname -m) $line\"; exit 7"},
	                                  {"PATH=/usr/bin:/bin"}, [&] {
		                                  sandbox::Options o = opts;
		                                  o.pivot_root = true;
		                                  return o;
	                                  }());
	pid_t pid = c.pid;
	sandbox::finish(c, 60000);
	EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 7) << c.status << "\n" << c.err;
	EXPECT_EQ(c.out, "my-shell " + std::to_string(pid) + " aarch64 from the caller\n") << c.err;

	sandbox::Result killed = translate(root, "/bin/sh", {"sh", "-c", "kill -TERM $$"});
	EXPECT_EQ(killed.signal(), SIGTERM) << killed.status << "\n" << killed.err;

	// The guest sees the image's root and its own files, not the host's.
	sandbox::Result os = translate(root, "/usr/bin/cat", {"cat", "/etc/debian_version"});
	EXPECT_EQ(os.code(), 0) << os.err;
	EXPECT_EQ(os.out.substr(0, 3), "12.") << os.out;
	sandbox::Result arch = translate(root, "/usr/bin/dpkg", {"dpkg", "--print-architecture"});
	EXPECT_EQ(last_line(arch.out), "arm64") << arch.err;
}

// A caller who is not root runs the arm64 guest's programs as themselves:
// where the host has no handler, through one of the caller's own user
// namespace (a kernel that gives a user one).
TEST(QemuTranslator, ForeignProgramsForACallerWhoIsNotRoot)
{
	REQUIRE_FOREIGN_GUEST();
	std::string root = make_translator_root(true);
	sandbox::Options opts;
	opts.uid = opts.gid = 65534;
	sandbox::Result r =
	    translate(root, "/bin/sh", {"sh", "-c", "echo $(uname -m) $(id -u)"}, opts);
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(r.out, "aarch64 65534\n") << r.err;
}

// Without a handler on the host, the arm64 guest runs through the image's
// user namespace's own binfmt_misc: the handler is registered once, when
// the namespace is made, in an instance kept mounted beside the namespace's
// pin, and every later call in the namespace finds it there.
TEST(QemuTranslator, ForeignProgramsRunThroughTheNamespacesOwnHandler)
{
	REQUIRE_FOREIGN_GUEST();
	std::string root = make_translator_root(true);
	const std::string entry = "/run/korvane/userns/debian-8.binfmt_misc/qemu-aarch64";
	std::string first_ns;
	for (int call = 0; call < 2; call++) {
		sandbox::Result r = translate(
		    root, "/bin/sh",
		    {"sh", "-c", "uname -m; cat /proc/self/uid_map; readlink /proc/self/ns/user"});
		EXPECT_EQ(r.code(), 0) << r.err;
		std::istringstream out(r.out);
		std::string machine, ns;
		unsigned long inside = 1, outside = 0, count = 0;
		out >> machine >> inside >> outside >> count >> ns;
		EXPECT_EQ(machine, "aarch64") << r.out;
		EXPECT_TRUE(inside == 0 && outside == guest_first && count == 65536) << r.out;
		if (call == 0)
			first_ns = ns;
		EXPECT_EQ(ns, first_ns) << "one namespace for every call";
		EXPECT_TRUE(sandbox::exists(root, entry));
	}
	// The machine's binfmt_misc, as the root shows it, is not written.
	EXPECT_FALSE(sandbox::exists(root, "/proc/sys/fs/binfmt_misc/qemu-aarch64"));
}

// A binfmt_misc instance with the host's arm64 rule registered, shown at
// the root's /proc/sys/fs/binfmt_misc: a child makes it in a user namespace
// of its own (mapping root alone) and the test process takes its mount.
void
show_registered_handler(const std::string &root)
{
	std::ifstream conf("/usr/lib/binfmt.d/qemu-aarch64.conf");
	std::string rule;
	std::getline(conf, rule);
	ASSERT_NE(rule, "");
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		auto put = [](const char *path, const std::string &text) {
			int fd = open(path, O_WRONLY | O_CLOEXEC);
			return fd >= 0 &&
			       write(fd, text.data(), text.size()) == (ssize_t)text.size();
		};
		int mnt = -1, reg = -1;
		if (unshare(CLONE_NEWUSER) == 0 && put("/proc/self/setgroups", "deny") &&
		    put("/proc/self/uid_map", "0 0 1\n") && put("/proc/self/gid_map", "0 0 1\n") &&
		    unshare(CLONE_NEWNS) == 0) {
			int fs = fsopen("binfmt_misc", FSOPEN_CLOEXEC);
			if (fs >= 0 && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
				mnt = fsmount(fs, FSMOUNT_CLOEXEC, 0);
			reg = mnt < 0 ? -1 : openat(mnt, "register", O_WRONLY | O_CLOEXEC);
		}
		if (reg < 0 || write(reg, rule.data(), rule.size()) != (ssize_t)rule.size())
			_exit(1);
		char byte = 'm';
		struct iovec iov = {&byte, 1};
		alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &mnt, sizeof mnt);
		_exit(sendmsg(sv[1], &msg, 0) == 1 ? 0 : 1);
	}
	close(sv[1]);
	char byte;
	struct iovec iov = {&byte, 1};
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n = recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC);
	close(sv[0]);
	int status = 0;
	waitpid(child, &status, 0);
	ASSERT_TRUE(n == 1 && status == 0) << "no binfmt_misc with the rule: " << status;
	int mnt;
	memcpy(&mnt, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof mnt);
	std::string dir = sandbox::host_path(root, "/proc/sys/fs/binfmt_misc");
	ASSERT_EQ(move_mount(mnt, "", AT_FDCWD, dir.c_str(), MOVE_MOUNT_F_EMPTY_PATH), 0)
	    << sandbox::errtext("move_mount");
	close(mnt);
}

// Where the host's binfmt_misc shows an enabled arm64 handler with the F
// flag, the translator registers none of its own and leaves the kernel to
// run the program with the host's. The handler shown here is of another
// user namespace, which the kernel does not consult for the guest's: the
// program cannot be run, and no handler of the guest's is made.
TEST(QemuTranslator, RegistersNothingWhereTheHostHasAHandler)
{
	REQUIRE_FOREIGN_GUEST();
	std::string root = make_translator_root(true);
	show_registered_handler(root);
	ASSERT_TRUE(sandbox::exists(root, "/proc/sys/fs/binfmt_misc/qemu-aarch64"));
	sandbox::Result r = translate(root, "/bin/sh", {"sh", "-c", "uname -m"});
	EXPECT_EQ(r.code(), 126) << r.out << r.err;
	EXPECT_EQ(r.err, "hxr_wrapper: cannot run /bin/sh in " + image + ": Exec format error\n");
	EXPECT_TRUE(sandbox::exists(root, "/run/korvane/userns/debian-8"));
	EXPECT_FALSE(sandbox::exists(root, "/run/korvane/userns/debian-8.binfmt_misc"));
}

// The image installer links the translator as the wrapper of the root
// that the image lies in, and only where there is no wrapper yet.
TEST(QemuTranslator, ImageInstallerLinksItWhereNoWrapperIs)
{
	REQUIRE_SANDBOX();
	const std::string installer =
	    std::string(KORVANE_SOURCE_DIR) + "/tools/install-guest-frontends";
	std::string top = sandbox::make_root();
	const std::string libexec = "/usr/libexec/korvane";
	sandbox::mount_tmpfs(top, libexec);
	for (const char *p :
	     {"svcbridge-invoke", "svcbridge-update", "svcbridge-service",
	      "guest-service-converter", "upstart-service-converter", "systemd-service-converter",
	      "guest-service-cleaner", "upstart-service-cleaner", "systemd-service-cleaner",
	      "guest-exec", "app-launcher-convert", "qemu-translator", "svcbridge-route"})
		sandbox::put_copy(top, libexec + "/" + p, sandbox::built(p));
	sandbox::make_dirs(top, image);
	sandbox::make_dirs(top, "/srv/images/other");
	auto install = [&](const std::string &at) {
		return sandbox::run("/", {"/bin/bash", installer, "--translator", "--from",
		                          top + libexec, top + at});
	};
	struct stat st;
	std::string link = sandbox::host_path(top, wrapper);

	sandbox::Result made = install(image);
	EXPECT_EQ(made.code(), 0) << made.err;
	char target[256] = {};
	EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
	EXPECT_EQ(std::string(target), "../../../usr/libexec/korvane/qemu-translator");
	EXPECT_EQ(sandbox::slurp(top, wrapper), sandbox::slurp(top, libexec + "/qemu-translator"));

	sandbox::Result again = install(image);
	EXPECT_EQ(again.code(), 0) << again.err;

	sandbox::put_file(top, wrapper, "another wrapper", 0755);
	sandbox::Result kept = install(image);
	EXPECT_EQ(kept.code(), 1);
	EXPECT_EQ(kept.err,
	          "install-guest-frontends: " + link + " is there already; it is left as it is\n");
	EXPECT_EQ(sandbox::slurp(top, wrapper), "another wrapper");
	EXPECT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));

	sandbox::put_link(top, wrapper, "/nowhere");
	EXPECT_EQ(install(image).code(), 1) << "a dangling link is a wrapper too";

	sandbox::Result elsewhere = install("/srv/images/other");
	EXPECT_EQ(elsewhere.code(), 1);
	EXPECT_NE(elsewhere.err.find("is not in an opt/korvane/images/ directory"),
	          std::string::npos)
	    << elsewhere.err;
}

} // namespace
