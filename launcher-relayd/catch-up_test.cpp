// The catch-up as a whole process, in a root of its own with the image's
// real launcher converter: what it converts, removes and leaves alone.
#include "sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The image name is the default first argument and also the value that marked host launchers must
// carry, compared whole: "deb8-other" and "deb" do not match it.
const std::string image = "deb8";
const std::string image_root = "/opt/korvane/images/deb8";
// The catch-up takes this path relative to the image root and opens it beneath that root;
// `watched` is the same directory as seen from the sandbox root.
const std::string watched_arg = "usr/share/applications";
const std::string watched = image_root + "/" + watched_arg;
const std::string menu = "/usr/share/applications";
const std::string catch_up = "/usr/sbin/launcher-catch-up";
// The launcher has no image mark, so a host file with this content is the host's own and is never
// touched.
const std::string launcher = "[Desktop Entry]\nType=Application\nName=Foo\nExec=foo\n";
const std::string guest_exec = image_root + "/.korvane/guest-exec";

std::string
marked(const std::string &for_image)
{
	// The mark line comes right after the group header, where the catch-up's marker check is
	// expected to find it.
	return "[Desktop Entry]\nX-Korvane-Guest-Image=" + for_image +
	       "\nType=Application\nName=Old\nExec=old\n";
}

// What the converter makes of `launcher`.
const std::string converted = "[Desktop Entry]\nX-Korvane-Guest-Image=deb8\nType=Application\n"
                              "Name=Foo\nExec=" +
                              guest_exec + " foo\n";

struct Image {
	std::string root;

	// Each Image builds a fresh root with tmpfs over /opt/korvane and the menu, so no test sees
	// another's files. It installs the built converter at the path the catch-up derives from the
	// image name.
	Image()
	{
		root = sandbox::make_root();
		sandbox::mount_tmpfs(root, "/opt/korvane");
		sandbox::mount_tmpfs(root, menu);
		sandbox::make_dirs(root, watched);
		sandbox::put_copy(root, image_root + "/.korvane/app-launcher-convert",
		                  sandbox::built("app-launcher-convert"));
		sandbox::put_copy(root, catch_up, sandbox::built("launcher-catch-up"));
	}
	void guest(const std::string &name, const std::string &content, long age = 0) const
	{
		sandbox::put_file(root, watched + "/" + name, content);
		aged(watched + "/" + name, age);
	}
	void host(const std::string &name, const std::string &content, long age = 0) const
	{
		sandbox::put_file(root, menu + "/" + name, content);
		aged(menu + "/" + name, age);
	}
	// Dated `age` seconds back.
	void aged(const std::string &path, long age) const
	{
		// Both atime and mtime are set to now minus age. The catch-up compares mtimes: a guest
		// file 60 s old against a host copy 3600 s old means the host copy is older, so it is
		// converted.
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		now.tv_sec -= age;
		const struct timespec times[2] = {now, now};
		EXPECT_EQ(utimensat(AT_FDCWD, sandbox::host_path(root, path).c_str(), times,
		                    AT_SYMLINK_NOFOLLOW),
		          0)
		    << path;
	}
	std::string in_menu(const std::string &name) const
	{
		return sandbox::slurp(root, menu + "/" + name);
	}
	// Any lstat failure leaves st_ino at 0. The inode shows whether a file was replaced rather
	// than left alone.
	ino_t inode(const std::string &name) const
	{
		struct stat st = {};
		lstat(sandbox::host_path(root, menu + "/" + name).c_str(), &st);
		return st.st_ino;
	}
	// The default arguments are the plain valid pair. A narrow PATH and a generous timeout keep a
	// hung converter from stalling the suite.
	sandbox::Result run(const std::vector<std::string> &args = {image, watched_arg}) const
	{
		std::vector<std::string> argv = {catch_up};
		argv.insert(argv.end(), args.begin(), args.end());
		sandbox::Options o;
		o.timeout_ms = 20000;
		return sandbox::run(root, argv, {"PATH=/usr/bin:/bin"}, o);
	}
};

bool
has_line(const std::string &text, const std::string &line)
{
	// The leading "\n" lets the first line match too, and the trailing "\n" demands a whole line.
	// For example, text "a\nb\n" with line "b" becomes a search for "\nb\n" in "\na\nb\n", which
	// succeeds.
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(LauncherCatchUp, BringsTheMenuInStepAndTouchesNothingElse)
{
	REQUIRE_SANDBOX();
	Image g;
	// The guest's launchers, an hour old, and their host copies.
	g.guest("new.desktop", launcher, 3600);
	// The host copy (60 s) is newer than the guest launcher (3600 s), so nothing is converted and
	// the inode stays the same.
	g.guest("current.desktop", launcher, 3600);
	g.host("current.desktop", marked(image), 60);
	// The guest launcher (60 s) is newer than the host copy (3600 s), so it is converted with the
	// reason "the host copy is older".
	g.guest("changed.desktop", launcher, 60);
	g.host("changed.desktop", marked(image), 3600);
	sandbox::put_file(g.root, image_root + "/srv/linked", launcher);
	// The link climbs from usr/share/applications to the image root's srv/linked, and it is
	// resolved inside the image.
	sandbox::put_link(g.root, watched + "/linked.desktop", "../../../srv/linked");
	// A name without the .desktop suffix is skipped on both sides, even when a marked host file
	// exists.
	g.guest("notes.txt", launcher);
	g.guest("host-own.desktop", launcher);
	g.host("host-own.desktop", launcher);
	g.guest("other-image.desktop", launcher);
	g.host("other-image.desktop", marked("deb8-other"), 3600);
	// Host launchers whose guest launcher is gone.
	g.host("gone.desktop", marked(image));
	g.host("gone-other.desktop", marked("deb8-other"));
	// The mark "deb" is only a prefix of "deb8", so this file belongs to another image and is
	// kept.
	g.host("gone-prefix.desktop", marked("deb"));
	g.host("gone-host-own.desktop", launcher);
	// The mark text appears only in a Comment value, so the file does not count as marked.
	g.host("gone-mention.desktop", launcher + "Comment=X-Korvane-Guest-Image=deb8\n");
	// A guest directory is not a launcher, so the marked host copy counts as gone and is removed.
	sandbox::make_dirs(g.root, watched + "/dir.desktop");
	g.host("dir.desktop", marked(image));
	// The FIFO is neither read nor removed; the test only checks that it still exists.
	ASSERT_EQ(mkfifo(sandbox::host_path(g.root, menu + "/fifo.desktop").c_str(), 0644), 0);
	g.host("notes.txt", marked(image));

	ino_t current = g.inode("current.desktop");
	sandbox::Result r = g.run();
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(r.out, "");

	// This makes three conversions: new, changed and linked.
	for (const char *name : {"new.desktop", "changed.desktop", "linked.desktop"})
		EXPECT_EQ(g.in_menu(name), converted) << name;
	EXPECT_EQ(g.inode("current.desktop"), current);
	EXPECT_EQ(g.in_menu("current.desktop"), marked(image));
	for (const char *name : {"gone.desktop", "dir.desktop"})
		EXPECT_FALSE(sandbox::exists(g.root, menu + "/" + name)) << name;
	EXPECT_EQ(g.in_menu("host-own.desktop"), launcher);
	EXPECT_EQ(g.in_menu("other-image.desktop"), marked("deb8-other"));
	EXPECT_EQ(g.in_menu("gone-other.desktop"), marked("deb8-other"));
	EXPECT_EQ(g.in_menu("gone-prefix.desktop"), marked("deb"));
	EXPECT_EQ(g.in_menu("gone-host-own.desktop"), launcher);
	EXPECT_TRUE(sandbox::exists(g.root, menu + "/gone-mention.desktop"));
	EXPECT_TRUE(sandbox::exists(g.root, menu + "/fifo.desktop"));
	EXPECT_EQ(g.in_menu("notes.txt"), marked(image));

	for (const char *line : {
	         "converting launcher new.desktop: no host copy",
	         "converting launcher changed.desktop: the host copy is older",
	         "converting launcher linked.desktop: no host copy",
	         "removing launcher gone.desktop: gone from the guest",
	         "removing launcher dir.desktop: gone from the guest",
	         "leaving /usr/share/applications/host-own.desktop alone: not a launcher made "
	         "for a guest",
	         "leaving /usr/share/applications/other-image.desktop alone: a launcher made for "
	         "another guest image",
	         "launchers of deb8 caught up: 3 converted, 2 removed, 0 failed",
	     })
		EXPECT_TRUE(has_line(r.err, line)) << line << "\nin:\n" << r.err;
	// Files that need no work (current, and every gone- file that is not this image's) produce no
	// message at all.
	EXPECT_EQ(r.err.find("current.desktop"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("gone-"), std::string::npos) << r.err;

	// A second run finds nothing to do.
	sandbox::Result again = g.run();
	// The converted copies now carry a newer mtime than their guest launchers, so a rerun finds
	// nothing behind.
	EXPECT_EQ(again.code(), 0);
	EXPECT_TRUE(
	    has_line(again.err, "launchers of deb8 caught up: 0 converted, 0 removed, 0 failed"))
	    << again.err;
}

TEST(LauncherCatchUp, ALauncherTheConverterRefusesIsCountedAndTheRestGoesOn)
{
	REQUIRE_SANDBOX();
	Image g;
	// The converter refuses this content. The failure is counted, yet the exit code stays 0 and
	// fine.desktop is still handled.
	g.guest("broken.desktop", "no group at all\n");
	g.guest("fine.desktop", launcher);
	sandbox::Result r = g.run();
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_FALSE(sandbox::exists(g.root, menu + "/broken.desktop"));
	EXPECT_EQ(g.in_menu("fine.desktop"), converted);
	EXPECT_TRUE(
	    has_line(r.err, "launchers of deb8 caught up: 1 converted, 0 removed, 1 failed"))
	    << r.err;
}

TEST(LauncherCatchUp, CommandLine)
{
	REQUIRE_SANDBOX();
	const std::string usage = "usage: launcher-catch-up image-name watched-directory\n";
	struct Case {
		std::vector<std::string> args;
		int code;
		std::string err;
	};
	// Exit 2 is for a bad command line or image name, and 1 is for a path that does not open.
	const Case cases[] = {
	    {{}, 2, usage},
	    {{image}, 2, usage},
	    {{image, ""}, 2, usage},
	    {{image, watched_arg, "more"}, 2, usage},
	    {{"", watched_arg}, 2, "launcher-catch-up: : not an image name\n"},
	    {{"..", watched_arg}, 2, "launcher-catch-up: ..: not an image name\n"},
	    {{"deb8/usr", "share"}, 2, "launcher-catch-up: deb8/usr: not an image name\n"},
	    {{"nope", watched_arg},
	     1,
	     "launcher-catch-up: /opt/korvane/images/nope: No such file or directory\n"},
	    {{image, "usr/nope"}, 1, "launcher-catch-up: usr/nope: No such file or directory\n"},
	    // Read beneath the image root: the guest's ".." stays in the image.
	    {{image, "../../../../usr/share/applications"},
	     0,
	     "launchers of deb8 caught up: 0 converted, 0 removed, 0 failed\n"},
	};
	for (const Case &c : cases) {
		Image g;
		// Had the ".." case read the host's menu, it would find this foreign launcher and print a
		// "leaving ... alone" line, so the expected stderr would not match.
		g.host("host-own.desktop", launcher);
		sandbox::Result r = g.run(c.args);
		EXPECT_EQ(r.code(), c.code) << c.args.size();
		EXPECT_EQ(r.err, c.err) << c.args.size();
	}
	Image g;
	// The help text begins with the usage line on stdout and continues after it, so only the
	// prefix is compared.
	sandbox::Result help = g.run({"--help"});
	EXPECT_EQ(help.code(), 0);
	EXPECT_EQ(help.out.substr(0, usage.size()), usage);
}

} // namespace
