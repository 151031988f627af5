// The launcher converter as a whole process, in a root of its own with a
// guest image at /opt/korvane/images/debian-8: what it writes into the
// host's menu, what it refuses, and what the host's menu reads of it.
#include "sandbox.h"

#include <cstring>
#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The converter takes its image root from where it is installed, never from its argument, so the
// tests install it beneath this path. The mark that every host copy is expected to carry holds
// this root's last component, debian-8.
const std::string image_root = "/opt/korvane/images/debian-8";
// IMAGE/.korvane/app-launcher-convert is the only place where the converter finds an image root.
// CommandLine shows that a copy installed anywhere else refuses to run.
const std::string converter = image_root + "/.korvane/app-launcher-convert";
// Every Exec line of a host copy is expected to start with this path and a space, followed by the
// guest's command as it stood.
const std::string guest_exec = image_root + "/.korvane/guest-exec";
// The same path serves as the host's menu and, when prefixed with image_root, as the guest's menu
// inside the image.
const std::string menu = "/usr/share/applications";
// This is the line that the converter adds right after the [Desktop Entry] header. It keeps its
// newline, so searching for "\n" + marker matches only a whole line.
const std::string marker = "X-Korvane-Guest-Image=debian-8\n";

// Each case builds a new Image, so a host copy or a temporary file left by one case never affects
// the next.
struct Image {
	// This is the sandbox's root directory. Every host path that the tests give is taken beneath
	// it, and every guest path is taken beneath it plus image_root.
	std::string root;

	// The constructor makes the root, mounts the two tmpfs, creates the guest's menu folder and
	// installs the converter. No guest files are written, so each case adds only what it needs.
	Image()
	{
		// The constructor needs a root before anything can be mounted or written beneath it.
		root = sandbox::make_root();
		// A fresh tmpfs at /opt/korvane holds the image, so no image from outside the sandbox is
		// visible to the converter.
		sandbox::mount_tmpfs(root, "/opt/korvane");
		// The host menu gets its own empty tmpfs, so the refusal test can expect no entries at all
		// in it afterwards.
		sandbox::mount_tmpfs(root, menu);
		// This creates the guest's usr/share/applications, where launcher() puts the guest's
		// launchers.
		sandbox::make_dirs(root, image_root + menu);
		// The built binary is copied to the one path from which it derives this image.
		sandbox::put_copy(root, converter, sandbox::built("app-launcher-convert"));
	}

	// The default mode 0644 gives every user read access, which read_launcher demands. A refusal
	// case that writes 0640 shows what happens without it.
	void guest(const std::string &path, const std::string &content, mode_t mode = 0644) const
	{
		sandbox::put_file(root, image_root + path, content, mode);
	}
	// The target is stored exactly as given. An absolute target is therefore resolved by the
	// converter inside the image, not on the host.
	void guest_link(const std::string &path, const std::string &target) const
	{
		sandbox::put_link(root, image_root + path, target);
	}
	// This writes usr/share/applications/NAME inside the image, the place that convert_entry
	// names.
	void launcher(const std::string &name, const std::string &content) const
	{
		guest(menu + "/" + name, content);
	}

	// The environment holds only PATH. The argument is passed through unchanged, so EntryNames can
	// hand it leading slashes, ".." or a newline.
	sandbox::Result convert(const std::string &arg) const
	{
		// The first element of the argument vector is the converter's own path.
		return sandbox::run(root, {converter, arg}, {"PATH=/usr/bin:/bin"});
	}
	// The argument has no leading slash. It is given in the WATCHED-DIRECTORY/ENTRY-NAME form that
	// the usage line names.
	sandbox::Result convert_entry(const std::string &name) const
	{
		// The argument is relative to the image.
		return convert("usr/share/applications/" + name);
	}

	// This checks whether the converter placed anything of that name in the host's menu.
	bool placed(const std::string &name) const
	{
		// The host menu path is looked up beneath the sandbox's root.
		return sandbox::exists(root, menu + "/" + name);
	}
	// The host copy is read back whole, so cases can compare it byte for byte.
	std::string host_copy(const std::string &name) const
	{
		// The result is the host copy's full contents.
		return sandbox::slurp(root, menu + "/" + name);
	}
	// desktop-file-validate's verdict on the host copy: empty when it
	// passes, else what it said.
	std::string invalid(const std::string &name) const
	{
		// The validator runs inside the sandbox on the host copy, with only PATH set, just as the
		// converter does.
		sandbox::Result r =
		    sandbox::run(root, {"/usr/bin/desktop-file-validate", menu + "/" + name},
		                 {"PATH=/usr/bin:/bin"});
		// Returning "" on exit 0 makes EXPECT_EQ(..., "") print the validator's exit code and both
		// of its outputs when it objects.
		return r.code() == 0 ? ""
		                     : "exit " + std::to_string(r.code()) + ": " + r.out + r.err;
	}
};

const std::string entry = "[Desktop Entry]\nType=Application\nName=Foo\n";
// The mark goes right after the group header, before the guest's own keys. The guest's keys
// otherwise keep their order.
const std::string placed_entry = "[Desktop Entry]\n" + marker + "Type=Application\nName=Foo\n";

// ---- What the host copy says ----

struct Conversion {
	// This text is printed with each failure to name the case.
	const char *what;
	// A null value means the case needs no guest file beyond its launcher.
	std::function<void(const Image &)> image; // the guest's files beyond the launcher
	// This launcher text is written into the guest's menu as given.
	std::string launcher;                     // foo.desktop in the guest's menu
	// The host copy is expected byte for byte, including the added mark line and the guest-exec
	// prefixes.
	std::string host_copy;                    // what the host's menu gets
};

// Each entry is a guest launcher that the converter accepts, paired with the exact host copy it
// should produce.
std::vector<Conversion>
conversions()
{
	// Expected icon paths from the theme begin here, inside the image.
	const std::string icons = image_root + "/usr/share/icons/hicolor";
	// Each case reads what, image, launcher, host_copy in that order.
	return {
	    {"Exec arguments and field codes, in every group that starts a program", nullptr,
	     entry + "Exec=/usr/bin/foo --new-window \"a b\" %U\n"
	             "Actions=Private;\n"
	             "\n# a comment stays\n"
	             "[Desktop Action Private]\nName=Private\nExec=foo --private %%u %f\n",
	     placed_entry + "Exec=" + guest_exec +
	         " /usr/bin/foo --new-window \"a b\" %U\n"
	         "Actions=Private;\n"
	         "\n# a comment stays\n"
	         "[Desktop Action Private]\nName=Private\nExec=" +
	         guest_exec + " foo --private %%u %f\n"},
	    {"blanks around the equals sign; an extension group of the desktops' own is left "
	     "out, its Exec with it",
	     nullptr,
	     "[Desktop Entry]\nType = Application\nName\t= Foo\nExec =  foo\n"
	     "[X-Foo Extra]\nExec=foo\n# its comment\nX-Other=x\n",
	     placed_entry + "Exec=" + guest_exec + " foo\n"},
	    {"TryExec: an absolute path, links resolved inside the image",
	     [](const Image &g) {
		     // Only the real file exists. The two links below lead to it.
		     g.guest("/usr/bin/vim.basic", "", 0755);
		     // An absolute link target is resolved inside the image.
		     g.guest_link("/etc/alternatives/vim", "/usr/bin/vim.basic");
		     // This is a chain of two links: /usr/bin/vim leads to /etc/alternatives/vim, which
		     // leads to vim.basic. The expected TryExec names image_root + /usr/bin/vim.basic, so
		     // both links must be followed within the image.
		     g.guest_link("/usr/bin/vim", "/etc/alternatives/vim");
	     },
	     entry + "TryExec=/usr/bin/vim\nExec=vim %F\n",
	     placed_entry + "TryExec=" + image_root + "/usr/bin/vim.basic\nExec=" + guest_exec +
	         " vim %F\n"},
	    {"TryExec: a name on the guest's search path",
	     [](const Image &g) { g.guest("/sbin/foo", "", 0755); },
	     entry + "TryExec=foo\nExec=foo\n",
	     placed_entry + "TryExec=" + image_root + "/sbin/foo\nExec=" + guest_exec + " foo\n"},
	    {"TryExec and Icon: a path that climbs above the root stays beneath the image, as "
	     "the guest's own lookup does",
	     nullptr,
	     entry + "TryExec=/../../../../bin/sh\nExec=foo\n"
	             "Icon=/usr/share/../../../../../usr/share/pixmaps/debian-logo.png\n",
	     placed_entry + "TryExec=" + image_root + "/bin/sh\nExec=" + guest_exec +
	         " foo\nIcon=" + image_root + "/usr/share/pixmaps/debian-logo.png\n"},
	    {"TryExec: a name found nowhere names a file that is not there either", nullptr,
	     entry + "TryExec=nowhere\nExec=nowhere\n",
	     placed_entry + "TryExec=" + image_root + "/usr/bin/nowhere\nExec=" + guest_exec +
	         " nowhere\n"},
	    {"an absolute icon points into the image, through its links",
	     [](const Image &g) {
		     // Only this file holds the icon.
		     g.guest("/usr/share/foo/foo.png", "png");
		     // Icon names the link, but the host copy is expected to name the file it leads to.
		     // Icon[de] names a file that does not exist, and it is still moved under the image.
		     g.guest_link("/usr/share/pixmaps/foo.png", "/usr/share/foo/foo.png");
	     },
	     entry + "Exec=foo\nIcon=/usr/share/pixmaps/foo.png\nIcon[de]=/usr/share/none.png\n",
	     placed_entry + "Exec=" + guest_exec + " foo\nIcon=" + image_root +
	         "/usr/share/foo/foo.png\nIcon[de]=" + image_root + "/usr/share/none.png\n"},
	    {"an icon name: scalable first",
	     [](const Image &g) {
		     // All three forms of foo are present. The expected host copy picks the scalable SVG,
		     // so scalable wins over any size and over pixmaps.
		     g.guest("/usr/share/icons/hicolor/scalable/apps/foo.svg", "svg");
		     // This is a sized hicolor icon of the same name.
		     g.guest("/usr/share/icons/hicolor/256x256/apps/foo.png", "png");
		     // This is a pixmap of the same name.
		     g.guest("/usr/share/pixmaps/foo.xpm", "xpm");
	     },
	     entry + "Exec=foo\nIcon=foo\n",
	     placed_entry + "Exec=" + guest_exec + " foo\nIcon=" + icons +
	         "/scalable/apps/foo.svg\n"},
	    {"an icon name: then the largest size",
	     [](const Image &g) {
		     // The sizes are written out of order, with 256x256 before 64x64. Picking the largest
		     // therefore cannot be the same as picking the last one written or the last one
		     // listed.
		     for (const char *size : {"16x16", "48x48", "256x256", "64x64"})
			     g.guest(std::string("/usr/share/icons/hicolor/") + size +
			                 "/apps/foo.png",
			             "png");
		     // A 512x512 icon exists, but under another name. The expected result stays at
		     // 256x256, so only icons of the launcher's own name count.
		     g.guest("/usr/share/icons/hicolor/512x512/apps/other.png", "png");
	     },
	     entry + "Exec=foo\nIcon=foo\n",
	     placed_entry + "Exec=" + guest_exec + " foo\nIcon=" + icons +
	         "/256x256/apps/foo.png\n"},
	    {"an icon name: then pixmaps, with or without its extension",
	     [](const Image &g) {
		     // Icon=foo has no extension and is found as foo.xpm.
		     g.guest("/usr/share/pixmaps/foo.xpm", "xpm");
		     // Icon=bar.png keeps its extension and is found as it stands. This also shows that an
		     // action group's Icon is converted.
		     g.guest("/usr/share/pixmaps/bar.png", "png");
	     },
	     entry + "Exec=foo\nIcon=foo\nActions=A;\n[Desktop Action "
	             "A]\nName=A\nExec=bar\nIcon=bar.png\n",
	     placed_entry + "Exec=" + guest_exec + " foo\nIcon=" + image_root +
	         "/usr/share/pixmaps/foo.xpm\nActions=A;\n[Desktop Action A]\nName=A\nExec=" +
	         guest_exec + " bar\nIcon=" + image_root + "/usr/share/pixmaps/bar.png\n"},
	    {"an icon name found nowhere in the image is left to the host's theme", nullptr,
	     entry + "Exec=foo\nIcon=utilities-terminal\n",
	     placed_entry + "Exec=" + guest_exec + " foo\nIcon=utilities-terminal\n"},
	    {"no icon and no TryExec: nothing to add", nullptr, entry + "Exec=foo\n",
	     placed_entry + "Exec=" + guest_exec + " foo\n"},
	    {"a link launcher needs no Exec", nullptr,
	     "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org/\n",
	     "[Desktop Entry]\n" + marker + "Type=Link\nName=Site\nURL=https://example.org/\n"},
	    {"a tab escaped", nullptr, entry + "Comment=a\tb\nExec=foo\n",
	     placed_entry + "Comment=a\\tb\nExec=" + guest_exec + " foo\n"},
	    {"the guest's own marker and D-Bus activation are dropped", nullptr,
	     entry + "X-Korvane-Guest-Image=other\nDBusActivatable=true\nExec=foo\n",
	     placed_entry + "Exec=" + guest_exec + " foo\n"},
	    {"a CRLF launcher reads as its LF copy", nullptr,
	     "[Desktop Entry]\r\nType=Application\r\nName=Foo\r\n# a comment\r\n\r\n"
	     "Exec=foo\r\nComment=a b \r\n",
	     placed_entry + "# a comment\n\nExec=" + guest_exec + " foo\nComment=a b \n"},
	};
}

// For every conversion, the converter must exit 0 and print nothing to stderr. It must write
// exactly the expected bytes, and the result must pass desktop-file-validate with mode 0644.
TEST(AppLauncherConvert, WritesTheHostCopy)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// The loop runs over every case of conversions().
	for (const Conversion &c : conversions()) {
		// Each case gets a new root, so no host copy carries over from the previous case.
		Image g;
		// The guest's extra files are written before the launcher that refers to them.
		if (c.image)
			c.image(g);
		// Every case uses the same launcher name.
		g.launcher("foo.desktop", c.launcher);
		// The converter is run on that one launcher.
		sandbox::Result r = g.convert_entry("foo.desktop");
		// On failure, the converter's stderr is printed along with the case name.
		EXPECT_EQ(r.code(), 0) << c.what << "\n" << r.err;
		// Any stderr output fails the case, since conversions() holds only launchers that convert
		// without a dropped line.
		EXPECT_EQ(r.err, "") << c.what;
		// The host copy is compared byte for byte.
		EXPECT_EQ(g.host_copy("foo.desktop"), c.host_copy) << c.what;
		// The host menu's checker must accept the host copy.
		EXPECT_EQ(g.invalid("foo.desktop"), "") << c.what;
		// This holds the results of both stat calls below.
		struct stat st;
		// This asserts that the sandbox root exists before the host copy is checked.
		ASSERT_EQ(stat(g.root.c_str(), &st), 0);
		// stat follows links, so the mode checked is the mode of the file the menu would read.
		ASSERT_EQ(stat((g.root + menu + "/foo.desktop").c_str(), &st), 0) << c.what;
		// The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so
		// any of those being set also fails the case.
		EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
	}
}

// ---- What it reads, and what it refuses ----

struct Refusal {
	// This text is printed with each failure to name the case.
	const char *what;
	// Every case writes the launcher, or something at its path.
	std::function<void(const Image &)> image; // puts usr/share/applications/foo.desktop
	// This is all of stderr, so an extra warning printed before the refusal also fails the case.
	std::string err;                          // the whole of what it says
};

// The result is exactly launcher_size bytes. It is the head, then filler x's, then a newline, and
// launcher_size must exceed the head's size. For 512 * 1024 + 1 = 524289, this is one byte over
// LAUNCHER_MAX, so read_launcher refuses it from st_size alone.
std::string
big_comment(size_t launcher_size)
{
	// The comment is left open, so the filler becomes its text.
	const std::string head = entry + "Exec=foo\n#";
	// The one byte subtracted makes room for the final newline.
	return head + std::string(launcher_size - head.size() - 1, 'x') + "\n";
}

std::vector<Refusal>
refusals()
{
	// This is the argument exactly as the converter receives it. read_launcher's messages echo it
	// unchanged.
	const std::string path = "usr/share/applications/foo.desktop";
	// err and errx print the program name, the guest path, and then the reason. A failed open adds
	// the errno text.
	const std::string said = "app-launcher-convert: " + path + ": ";
	// A launcher that reads fine but is refused during conversion is reported with "guest" before
	// the path and "; not converted" after the reason.
	auto refused = [=](const std::string &why) {
		return "app-launcher-convert: guest " + path + ": " + why + "; not converted\n";
	};
	// This builds an image callback that only writes the given launcher text.
	auto with = [](const std::string &text) {
		return [=](const Image &g) { g.launcher("foo.desktop", text); };
	};
	return {
	    {"a link to a host file: the guest's path of that name, which it lacks",
	     [](const Image &g) {
		     // The host has a file at this path. The guest has none.
		     sandbox::put_file(g.root, "/etc/secret", "[Desktop Entry]\nName=secret\n");
		     // The absolute target is taken in the image, where /etc/secret is missing, so the
		     // open fails with ENOENT instead of reading the host's file.
		     g.guest_link(menu + "/foo.desktop", "/etc/secret");
	     },
	     said + "No such file or directory\n"},
	    {"a link that climbs out of the image stops at its root",
	     [](const Image &g) {
		     // This host file sits outside the image.
		     sandbox::put_file(g.root, "/etc/secret", "[Desktop Entry]\nName=secret\n");
		     // Climbing further than the image holds ends at the image root. The link therefore
		     // reaches the image's /etc/secret, which does not exist.
		     g.guest_link(menu + "/foo.desktop", "../../../../../../../../etc/secret");
	     },
	     said + "No such file or directory\n"},
	    {"a FIFO, without waiting for a writer",
	     [](const Image &g) {
		     // The FIFO sits at the image root.
		     ASSERT_EQ(mkfifo((g.root + image_root + "/fifo").c_str(), 0644), 0);
		     // Three ".." steps climb from usr/share/applications to the image root. O_NONBLOCK
		     // lets the open return at once with no writer, and fstat then rejects the FIFO.
		     g.guest_link(menu + "/foo.desktop", "../../../fifo");
	     },
	     said + "not a regular file\n"},
	    {"a directory",
	     [](const Image &g) { sandbox::make_dirs(g.root, image_root + menu + "/foo.desktop"); },
	     said + "not a regular file\n"},
	    {"a launcher that not every user may read",
	     [](const Image &g) { g.guest(menu + "/foo.desktop", entry + "Exec=foo\n", 0640); },
	     said + "not readable by every user\n"},
	    {"one byte over 512 KiB", with(big_comment(512 * 1024 + 1)),
	     said + "larger than 524288 bytes\n"},
	    {"no Type", with("[Desktop Entry]\nName=Foo\nExec=foo\n"), refused("Type: missing")},
	    {"no Name", with("[Desktop Entry]\nType=Application\nExec=foo\n"),
	     refused("Name: missing")},
	    {"an application without Exec", with(entry),
	     refused("Exec: missing in an application")},
	    {"an empty Exec", with(entry + "Exec=\n"), refused("line 4: Exec: empty")},
	    {"no group", with(""), refused("no [Desktop Entry] group")},
	    {"another group first", with("[X-Foo]\nA=b\n" + entry),
	     refused("the first group is not [Desktop Entry]")},
	    {"a line that is nothing", with(entry + "Exec=foo\njunk\n"),
	     refused("line 5: neither a group, a key nor a comment")},
	    {"a control character in a value", with(entry + "Exec=foo\x01\n"),
	     refused("line 4: Exec: a control character in a value")},
	    {"a control character in a key",
	     with(entry + "Ex\x1b"
	                  "ec=foo\n"),
	     refused("line 4: neither a group, a key nor a comment")},
	    {"a zero byte", with(entry + "Comment=a" + std::string(1, '\0') + "b\nExec=foo\n"),
	     refused("line 4: Comment: a control character in a value")},
	    // Some readers end a line at a carriage return alone.
	    {"a carriage return inside a value", with(entry + "Comment=a\rExec=/bin/x\nExec=foo\n"),
	     refused("line 4: a carriage return that is not part of a line end")},
	    {"a carriage return at the start of a line", with(entry + "Exec=foo\n\rExec=/bin/x\n"),
	     refused("line 5: a carriage return that is not part of a line end")},
	    {"a carriage return at the end of the file", with(entry + "Exec=foo\r"),
	     refused("line 4: a carriage return that is not part of a line end")},
	    {"an icon name that holds a slash",
	     with(entry + "Exec=foo\nIcon=../../../../../../etc/host\n"),
	     refused("line 5: Icon: neither an absolute path nor a name")},
	    {"an icon path through a link that leads nowhere in the image, and on the host "
	     "to its own files",
	     [](const Image &g) {
		     // usr/share exists, but usr/share/icons does not.
		     sandbox::make_dirs(g.root, image_root + "/usr/share");
		     // The link's target is missing in the image. The Icon path must be refused, and never
		     // resolved from the host's own /usr/share/icons.
		     g.guest_link("/usr/share/pixmaps", "/usr/share/icons");
		     g.launcher("foo.desktop", entry + "Exec=foo\nIcon=/usr/share/pixmaps/x.png\n");
	     },
	     refused("line 5: Icon: leads to something in the image that is no regular file")},
	    {"an icon path at a FIFO of the image, which would hold the host's menu up",
	     [](const Image &g) {
		     // The pixmaps folder is made so the FIFO can sit in it.
		     sandbox::make_dirs(g.root, image_root + "/usr/share/pixmaps");
		     // A FIFO at the icon's path is refused, so the host menu never opens it and waits.
		     ASSERT_EQ(
		         mkfifo((g.root + image_root + "/usr/share/pixmaps/x.png").c_str(), 0644),
		         0);
		     g.launcher("foo.desktop", entry + "Exec=foo\nIcon=/usr/share/pixmaps/x.png\n");
	     },
	     refused("line 5: Icon: leads to something in the image that is no regular file")},
	    {"TryExec at a folder of the image",
	     [](const Image &g) {
		     // The guest's search path finds a directory under this name in /usr/bin.
		     sandbox::make_dirs(g.root, image_root + "/usr/bin/foo");
		     // TryExec=foo is looked up by name, reaches the folder, and is refused.
		     g.launcher("foo.desktop", entry + "Exec=foo\nTryExec=foo\n");
	     },
	     refused("line 5: TryExec: leads to something in the image that is no regular file")},
	    {"TryExec ..", with(entry + "Exec=foo\nTryExec=..\n"),
	     refused("line 5: TryExec: neither an absolute path nor a name")},
	};
}

// Every refusal must exit 1 with exactly the expected stderr and must leave the host menu empty.
// main reads and converts before place() opens the menu, so none of these cases reaches it.
TEST(AppLauncherConvert, RefusesWhatItMustNotRead)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// The loop runs over every case of refusals().
	for (const Refusal &c : refusals()) {
		// Each case gets a new root.
		Image g;
		// Every callback writes something, so none is null.
		c.image(g);
		// The converter is run on the launcher's path.
		sandbox::Result r = g.convert_entry("foo.desktop");
		// Both read failures and refusals exit 1.
		EXPECT_EQ(r.code(), 1) << c.what;
		// The whole of stderr must match.
		EXPECT_EQ(r.err, c.err) << c.what;
		// Nothing may be placed in the host menu.
		EXPECT_FALSE(g.placed("foo.desktop")) << c.what;
		// Nothing left behind, not even the temporary file.
		DIR *d = opendir((g.root + menu).c_str());
		// The menu's tmpfs must exist for the count below to mean anything.
		ASSERT_NE(d, nullptr);
		// This counts everything in the host menu except "." and "..".
		int entries = 0;
		// The loop walks the menu directory.
		for (struct dirent *e; (e = readdir(d)) != nullptr;)
			entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
		// The directory is closed before the check.
		closedir(d);
		// Zero entries means no launcher and no temporary file was left behind.
		EXPECT_EQ(entries, 0) << c.what;
	}
}

// Only the keys of the table reach the host copy, in the groups that hold
// them. Every key named Exec or Exec[...], in every group, runs through
// guest-exec or is left out: a reader that takes a translation of it, or
// reads a group of the guest's own, runs nothing of the host. The
// desktops' X- keys and groups, the guest's own mark among them, go
// without a word; anything else that goes has one line.
TEST(AppLauncherConvert, OnlyTheKeysOfTheTableReachTheHost)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// A short name keeps the expected host copies readable.
	const std::string g = guest_exec;
	// Dropped lines are reported with this prefix, including "guest", the same as refusals.
	const std::string said = "app-launcher-convert: guest usr/share/applications/foo.desktop: ";
	// An err that is not empty with exit 0 means lines were dropped with a warning and the
	// conversion still finished.
	struct Case {
		// Each case gives the guest launcher, the expected host copy and the expected stderr.
		std::string launcher, host_copy, err;
	} cases[] = {
	    {entry + "Exec=foo\nExec[de]=/usr/bin/touch /tmp/x\nName[de]=Fu\nIcon[de]=fu\n",
	     placed_entry + "Exec=" + g + " foo\nName[de]=Fu\nIcon[de]=fu\n",
	     said + "line 5: Exec[de]: a translation of a key that has none; dropped\n"},
	    {entry + "Exec=foo\n[X-Foo]\nExec=/usr/bin/touch /tmp/y\n[Foo]\nExec=/bin/z\n",
	     placed_entry + "Exec=" + g + " foo\n",
	     said + "line 7: [Foo]: a group of no launcher's, with its keys; dropped\n"},
	    {entry + "Exec=foo\nActions=A;\n[Desktop Action A]\nName=A\nExec=a\n"
	             "Exec[de_DE@euro]=b\nTerminal=true\nX-Korvane-Guest-Image=other\n",
	     placed_entry + "Exec=" + g +
	         " foo\nActions=A;\n[Desktop Action A]\nName=A\nExec=" + g + " a\n",
	     said + "line 9: Exec[de_DE@euro]: a translation of a key that has none; dropped\n" +
	         said + "line 10: Terminal: not a key of an action; dropped\n"},
	    {entry + "Exec=foo\nExecutable=/bin/z\nX-GNOME-Autostart=true\nTerminal=false\n"
	             "Keywords[fr]=a;b;\nStartupWMClass=Foo\nDBusActivatable=true\n",
	     placed_entry + "Exec=" + g +
	         " foo\nTerminal=false\nKeywords[fr]=a;b;\n"
	         "StartupWMClass=Foo\n",
	     said + "line 5: Executable: not a key of a launcher; dropped\n"},
	    // A command that a desktop hands to sh -c stays one command of
	    // guest-exec's: its shell characters quoted.
	    {entry + "Exec=sh -c \"a; b | c\" 'd & e' \\\\$HOME %U\n",
	     placed_entry + "Exec=" + g + " sh -c \"a; b | c\" 'd & e' \\\\$HOME %U\n", ""},
	    // Path, the folder the program starts in, is the image's.
	    {entry + "Exec=foo\nPath=/usr/share/../share\nActions=A;\n",
	     placed_entry + "Exec=" + g + " foo\nPath=" + image_root + "/usr/share\nActions=A;\n",
	     ""},
	    {entry + "Exec=foo\nPath=/../../nowhere/x\n",
	     placed_entry + "Exec=" + g + " foo\nPath=" + image_root + "/nowhere/x\n", ""},
	    // A file address names the image's file; a web address is the same.
	    {"[Desktop Entry]\nType=Link\nName=Doc\nURL=file:///usr/share/applications/../"
	     "applications/foo.desktop\n",
	     "[Desktop Entry]\n" + marker + "Type=Link\nName=Doc\nURL=file://" + image_root +
	         "/usr/share/applications/foo.desktop\n",
	     ""},
	    {"[Desktop Entry]\nType=Link\nName=Site\nURL=HTTPS://example.org/a?b#c\n",
	     "[Desktop Entry]\n" + marker + "Type=Link\nName=Site\nURL=HTTPS://example.org/a?b#c\n",
	     ""},
	};
	// Every case here converts.
	for (const Case &c : cases) {
		// Each failure is labeled with the launcher text that caused it.
		SCOPED_TRACE(c.launcher);
		// Each case gets a new root.
		Image i;
		// The case's launcher is written into the guest's menu.
		i.launcher("foo.desktop", c.launcher);
		// The converter is run on it.
		sandbox::Result r = i.convert_entry("foo.desktop");
		// Dropped lines do not change the exit code.
		EXPECT_EQ(r.code(), 0) << r.err;
		// Each dropped line has exactly one warning, and X- keys and groups produce none.
		EXPECT_EQ(r.err, c.err);
		// The host copy is compared byte for byte.
		EXPECT_EQ(i.host_copy("foo.desktop"), c.host_copy);
	}

	// Each case gives a launcher and only the reason. The loop below adds the prefix and "; not
	// converted".
	struct Refused {
		// The reason is the text between the prefix and "; not converted".
		std::string launcher, why;
	} refused[] = {
	    {entry + "Exec=foo; touch /tmp/x\n",
	     "line 4: Exec: a character outside quotes that a shell would take for more than an "
	     "argument"},
	    {entry + "Exec=foo\\nrm x\n",
	     "line 4: Exec: a character outside quotes that a shell would take for more than an "
	     "argument"},
	    {entry + "Exec=foo \"$(id)\"\n",
	     "line 4: Exec: a $ or ` within double quotes, not escaped"},
	    {entry + "Exec=foo 'a\n", "line 4: Exec: a quote that is not closed"},
	    {entry + "Exec=foo\nPath=tmp\n", "line 5: Path: not an absolute path"},
	    {entry + "Exec=foo\nPath=/usr/share/applications/foo.desktop\n",
	     "line 5: Path: leads to something in the image that is no folder"},
	    {"[Desktop Entry]\nType=Link\nName=A\nURL=file://host/etc/passwd\n",
	     "line 4: URL: a file address that is not a plain absolute path"},
	    {"[Desktop Entry]\nType=Link\nName=A\nURL=file:///%65tc/passwd\n",
	     "line 4: URL: a file address that is not a plain absolute path"},
	    {"[Desktop Entry]\nType=Link\nName=A\nURL=smb://host/share\n",
	     "line 4: URL: neither http, https nor file"},
	    {entry + "Exec=foo\n[Desktop Entry]\nName=B\n",
	     "line 5: a second [Desktop Entry] group"},
	};
	// Every case here is refused outright.
	for (const Refused &c : refused) {
		// Each failure is labeled with the launcher text that caused it.
		SCOPED_TRACE(c.launcher);
		// Each case gets a new root.
		Image i;
		// The case's launcher is written into the guest's menu.
		i.launcher("foo.desktop", c.launcher);
		// The converter is run on it.
		sandbox::Result r = i.convert_entry("foo.desktop");
		// A refusal exits 1.
		EXPECT_EQ(r.code(), 1);
		// One line names the launcher line and the reason.
		EXPECT_EQ(r.err, said + c.why + "; not converted\n");
		// A refused launcher leaves nothing in the host menu.
		EXPECT_FALSE(i.placed("foo.desktop"));
	}
}

// Relative and absolute links in the guest's menu are followed, but only within the image.
TEST(AppLauncherConvert, FollowsLinksThatStayInTheImage)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// One root serves all three conversions.
	Image g;
	// Two of the links lead here, so their copies carry "foo".
	g.guest("/usr/share/foo/foo.desktop", entry + "Exec=foo\n");
	// This file carries "bar", so the copy reveals which /etc was read.
	g.guest("/etc/foo.desktop", entry + "Exec=bar\n");
	// The relative link climbs from applications to usr/share and then into foo.
	g.guest_link(menu + "/relative.desktop", "../foo/foo.desktop");
	// The absolute target is taken from the image root.
	g.guest_link(menu + "/absolute.desktop", "/usr/share/foo/foo.desktop");
	// The guest's /etc, not the host's.
	g.guest_link(menu + "/etc.desktop", "/etc/foo.desktop");
	// Both links should yield the same host copy.
	for (const std::string name : {"relative.desktop", "absolute.desktop"}) {
		// Each link is converted under its own name.
		sandbox::Result r = g.convert_entry(name);
		// The link's name is printed with any failure.
		EXPECT_EQ(r.code(), 0) << name << ": " << r.err;
		// The copy holds the linked file's content under the link's name.
		EXPECT_EQ(g.host_copy(name), placed_entry + "Exec=" + guest_exec + " foo\n")
		    << name;
	}
	// The /etc link is converted separately.
	sandbox::Result r = g.convert_entry("etc.desktop");
	// It must convert without failure.
	EXPECT_EQ(r.code(), 0) << r.err;
	// "bar" proves that the file read was the guest's /etc/foo.desktop.
	EXPECT_EQ(g.host_copy("etc.desktop"), placed_entry + "Exec=" + guest_exec + " bar\n");
}

// A launcher of exactly LAUNCHER_MAX bytes is accepted. Its one-byte-larger twin is refused in
// refusals().
TEST(AppLauncherConvert, TheLargestLauncherItTakes)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// One root serves this single case.
	Image g;
	// At 524288 bytes, the read loop gets the whole file and then reads 0, never passing the
	// limit.
	const std::string text = big_comment(512 * 1024);
	// The large launcher is written into the guest's menu.
	g.launcher("foo.desktop", text);
	// The converter is run on it.
	sandbox::Result r = g.convert_entry("foo.desktop");
	// It must convert.
	EXPECT_EQ(r.code(), 0) << r.err;
	// This takes everything from "#" to the end, meaning the comment line with its filler and
	// newline.
	const std::string comment = text.substr(text.find("\n#") + 1);
	// The host copy is the head plus the mark and the guest-exec prefix, followed by the comment
	// unchanged.
	const std::string expected = placed_entry + "Exec=" + guest_exec + " foo\n" + comment;
	// Compared whole, not printed whole.
	EXPECT_TRUE(g.host_copy("foo.desktop") == expected);
}

// ---- The host's menu: names, and files that are not ours ----

TEST(AppLauncherConvert, EntryNames)
{
	// The name placed on the host is the argument's last component, and it must end in .desktop. A
	// path with a leading slash or ".." steps is still read relative to the image root.
	REQUIRE_SANDBOX();
	// Each case gives an argument, an exit code, the name placed, and the stderr.
	struct Case {
		// The argument is passed to the converter unchanged.
		std::string arg;
		// This is the expected exit code.
		int code;
		// An empty placed value means nothing should appear in the host menu.
		std::string placed, err;
	};
	// Spaces, quotes, ";" and "$(...)" are allowed, since the name is used only as a file name. A
	// trailing .dpkg-new, ".desktop" with nothing before it, and a newline are refused.
	const Case cases[] = {
	    {"usr/share/applications/my app.desktop", 0, "my app.desktop", ""},
	    {"usr/share/applications/it's;$(id).desktop", 0, "it's;$(id).desktop", ""},
	    {"usr/share/applications/foo.desktop.dpkg-new", 1, "",
	     "app-launcher-convert: foo.desktop.dpkg-new: not a launcher name (NAME.desktop)\n"},
	    {"usr/share/applications/.desktop", 1, "",
	     "app-launcher-convert: .desktop: not a launcher name (NAME.desktop)\n"},
	    {"usr/share/applications/a\nb.desktop", 1, "",
	     "app-launcher-convert: an entry name with a control character\n"},
	    // Relative to the image root, whatever the slashes say.
	    {"/usr/share/applications/abs.desktop", 0, "abs.desktop", ""},
	    {"../../../../usr/share/applications/up.desktop", 0, "up.desktop", ""},
	};
	// The loop runs over every case.
	for (const Case &c : cases) {
		// Each case gets a new root.
		Image g;
		// This is the text after the last slash, the same component that entry_name takes.
		std::string name = c.arg.substr(c.arg.rfind('/') + 1);
		// A launcher is written even under refused names. The converter stops at entry_name before
		// reading it.
		g.launcher(name, entry + "Exec=foo\n");
		// The argument is passed as given, not through convert_entry.
		sandbox::Result r = g.convert(c.arg);
		// The argument is printed with any failure.
		EXPECT_EQ(r.code(), c.code) << c.arg;
		// The whole of stderr must match.
		EXPECT_EQ(r.err, c.err) << c.arg;
		// Only cases that place something are checked further.
		if (!c.placed.empty()) {
			// The copy must be found under the placed name.
			EXPECT_EQ(g.host_copy(c.placed),
			          placed_entry + "Exec=" + guest_exec + " foo\n")
			    << c.arg;
			// A name with spaces or shell characters must still pass the validator.
			EXPECT_EQ(g.invalid(c.placed), "") << c.arg;
		}
	}
}

// A host launcher is replaced only when it is a regular file whose [Desktop Entry] holds this
// image's mark with exactly this image's name. In every other case the converter exits 1 and
// leaves the file untouched.
TEST(AppLauncherConvert, NeverReplacesAHostLauncherWithoutTheMark)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// This is a host launcher with no mark.
	const std::string own = "[Desktop Entry]\nType=Application\nName=Host\nExec=host\n";
	// This one carries this image's mark, so it may be replaced.
	const std::string ours = placed_entry + "Exec=old\n";
	// This message joins the menu folder and the name, as check_host_launcher prints them.
	const std::string left_alone =
	    "app-launcher-convert: /usr/share/applications/foo.desktop: not a launcher made for "
	    "a guest (no X-Korvane-Guest-Image key): left alone\n";
	// This message is for a mark that names another image.
	const std::string another_image = "app-launcher-convert: /usr/share/applications/"
	                                  "foo.desktop: a launcher made for another guest image: "
	                                  "left alone\n";
	// Each case gives a setup of the host menu and the expected outcome.
	struct Case {
		// This text names the case.
		const char *what;
		// This sets up whatever sits at the host path before the conversion.
		std::function<void(const Image &)> host;
		// True means the host copy is expected to be replaced.
		bool replaced;
		// This picks which of the two refusal messages is expected.
		bool other_image = false;
	};
	// The cases cover no file, a file of this image, the host's own file, other images, misplaced
	// marks, a link and a FIFO.
	const Case cases[] = {
	    {"none", [](const Image &) {}, true},
	    {"one made for a guest",
	     [&](const Image &g) { sandbox::put_file(g.root, menu + "/foo.desktop", ours); }, true},
	    {"the host's own",
	     [&](const Image &g) { sandbox::put_file(g.root, menu + "/foo.desktop", own); }, false},
	    {"one made for another image",
	     [&](const Image &g) {
		     // This file carries a mark naming another image.
		     sandbox::put_file(g.root, menu + "/foo.desktop",
		                       "[Desktop Entry]\nX-Korvane-Guest-Image=other\nName=x\n");
	     },
	     false, true},
	    {"a mark whose value only begins with this image's name",
	     [&](const Image &g) {
		     // The mark must match the whole value. "debian-8.old" only begins with "debian-8", so
		     // it counts as another image.
		     sandbox::put_file(g.root, menu + "/foo.desktop",
		                       "[Desktop Entry]\nX-Korvane-Guest-Image=debian-8.old\n");
	     },
	     false, true},
	    {"this image's mark in another group",
	     [&](const Image &g) {
		     // Here the mark sits outside [Desktop Entry], so the file counts as lacking it.
		     sandbox::put_file(g.root, menu + "/foo.desktop", own + "[X-Foo]\n" + marker);
	     },
	     false},
	    {"the mark only inside a value",
	     [&](const Image &g) {
		     // Here the mark text appears only inside a Comment value, which does not count.
		     sandbox::put_file(g.root, menu + "/foo.desktop", own + "Comment=" + marker);
	     },
	     false},
	    {"a link to one made for a guest",
	     [&](const Image &g) {
		     // This is a launcher of this image, but outside the menu.
		     sandbox::put_file(g.root, "/srv/ours.desktop", ours);
		     // A link is not replaced even when it leads to this image's launcher.
		     sandbox::put_link(g.root, menu + "/foo.desktop", "/srv/ours.desktop");
	     },
	     false},
	    {"a FIFO",
	     [](const Image &g) {
		     // The converter neither blocks on nor replaces a FIFO at the name.
		     ASSERT_EQ(mkfifo((g.root + menu + "/foo.desktop").c_str(), 0644), 0);
	     },
	     false},
	};
	// The loop runs over every case.
	for (const Case &c : cases) {
		// Each case gets a new root.
		Image g;
		// The host menu is set up first.
		c.host(g);
		// The struct is zeroed so that a missing file leaves st_ino and st_mtime at 0.
		struct stat before = {};
		// lstat describes a link itself, not its target, so a replaced link would show.
		lstat((g.root + menu + "/foo.desktop").c_str(), &before);
		// The guest's launcher is written after the host setup.
		g.launcher("foo.desktop", entry + "Exec=foo\n");
		// The converter is run.
		sandbox::Result r = g.convert_entry("foo.desktop");
		// The struct is zeroed for the same reason as before.
		struct stat after = {};
		// The host path is examined again after the conversion.
		lstat((g.root + menu + "/foo.desktop").c_str(), &after);
		// Cases that allow replacement check the new content.
		if (c.replaced) {
			// A replaceable file must convert.
			EXPECT_EQ(r.code(), 0) << c.what << ": " << r.err;
			// The new copy must hold the guest's launcher.
			EXPECT_EQ(g.host_copy("foo.desktop"),
			          placed_entry + "Exec=" + guest_exec + " foo\n")
			    << c.what;
		} else {
			// A file left alone makes the converter exit 1.
			EXPECT_EQ(r.code(), 1) << c.what;
			// The message depends on whether a mark for another image was found.
			EXPECT_EQ(r.err, c.other_image ? another_image : left_alone) << c.what;
			// An unchanged inode shows the file was not swapped for the temporary one.
			EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
			// An unchanged mtime shows the file was not written in place.
			EXPECT_EQ(after.st_mtime, before.st_mtime) << c.what;
		}
	}
}

// Nor does it replace another image's: the first image to place a
// launcher of that name keeps it.
TEST(AppLauncherConvert, NeverReplacesAnotherImagesLauncher)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// One root serves this single case.
	Image g;
	// The mark "debian-8-other" extends this image's name, so it names another image.
	const std::string theirs = "[Desktop Entry]\nX-Korvane-Guest-Image=debian-8-other\n"
	                           "Type=Application\nName=Old\nExec=old\n";
	// The other image's launcher is already placed in the host menu.
	sandbox::put_file(g.root, menu + "/foo.desktop", theirs);
	// The guest's own launcher of the same name is then added.
	g.launcher("foo.desktop", entry + "Exec=foo\n");
	// The converter is run.
	sandbox::Result r = g.convert_entry("foo.desktop");
	// It must refuse.
	EXPECT_EQ(r.code(), 1);
	// The message names the host file and the other image.
	EXPECT_EQ(r.err, "app-launcher-convert: /usr/share/applications/foo.desktop: a launcher "
	                 "made for another guest image: left alone\n");
	// The other image's launcher is left byte for byte.
	EXPECT_EQ(g.host_copy("foo.desktop"), theirs);
}

// Argument errors print the usage line to stderr and exit 2. --help prints it to stdout and exits
// 0.
TEST(AppLauncherConvert, CommandLine)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// One root serves every case.
	Image g;
	// This is the usage line, printed to stdout or stderr depending on the case.
	const std::string usage = "usage: app-launcher-convert watched-directory/entry-name\n";
	// Each case gives the extra arguments, the exit code and both outputs.
	struct Case {
		// These arguments follow the converter's path.
		std::vector<std::string> args;
		// This is the expected exit code.
		int code;
		// These are the expected stdout and stderr.
		std::string out, err;
	};
	// No argument, two arguments and an empty argument all count as misuse.
	const Case cases[] = {
	    {{}, 2, "", usage},
	    {{"a.desktop", "b.desktop"}, 2, "", usage},
	    {{""}, 2, "", usage},
	    {{"--help"}, 0, usage, ""},
	};
	// The loop runs over every case.
	for (const Case &c : cases) {
		// The argument vector starts with the converter's own path.
		std::vector<std::string> argv = {converter};
		// The case's arguments are appended.
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		// An empty environment is enough here.
		sandbox::Result r = sandbox::run(g.root, argv, {});
		// Failures are labeled by the argument vector's length.
		EXPECT_EQ(r.code(), c.code) << argv.size();
		// Only --help writes to stdout.
		EXPECT_EQ(r.out, c.out) << argv.size();
		// Misuse writes the usage line to stderr.
		EXPECT_EQ(r.err, c.err) << argv.size();
	}

	// Anywhere but IMAGE/.korvane it has no image.
	sandbox::put_copy(g.root, "/opt/korvane/app-launcher-convert",
	                  sandbox::built("app-launcher-convert"));
	// The argument is a valid launcher name, so entry_name lets it through and the run reaches
	// find_image_root.
	sandbox::Result r =
	    sandbox::run(g.root, {"/opt/korvane/app-launcher-convert", "x/foo.desktop"}, {});
	// Without an image the converter exits 1.
	EXPECT_EQ(r.code(), 1);
	// The refusal names where the copy lies and where it must be installed.
	EXPECT_EQ(r.err,
	          "app-launcher-convert: /opt/korvane/app-launcher-convert: not installed in "
	          "IMAGE-ROOT/.korvane/app-launcher-convert\n");
}

// The menu's cache is refreshed once for a burst, by the host's
// korvane-menu-refresh units, not by each conversion.
TEST(AppLauncherConvert, LeavesTheMenuCacheAlone)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// One root serves this single case.
	Image g;
	// The recorder notes any run of the cache tool under this name.
	sandbox::put_recorder(g.root, "/usr/bin/update-desktop-database");
	// MimeType is the key that such a cache indexes.
	g.launcher("foo.desktop", entry + "Exec=foo %f\nMimeType=text/x-foo;\n");
	// The converter is run.
	sandbox::Result r = g.convert_entry("foo.desktop");
	// It must convert.
	EXPECT_EQ(r.code(), 0) << r.err;
	// The launcher must be placed.
	EXPECT_TRUE(g.placed("foo.desktop"));
	// No record means the converter never ran the cache tool.
	EXPECT_TRUE(sandbox::records(g.root, "/usr/bin/update-desktop-database").empty());
	// No cache file may appear in the host menu.
	EXPECT_FALSE(sandbox::exists(g.root, menu + "/mimeinfo.cache"));
}

// The launchers of real Debian packages, unpacked into the image with their
// icons: every host copy passes the host menu's checker, runs every Exec
// through guest-exec and carries the mark. tools/run-tests fetches the
// packages (tools/deps.sh names them).
TEST(AppLauncherConvert, RealLaunchersOfDebianPackages)
{
	// This test needs the sandbox.
	REQUIRE_SANDBOX();
	// This is the folder of sample packages in the source tree.
	const std::string debs = KORVANE_SOURCE_DIR "/" KORVANE_LAUNCHER_SAMPLES;
	// One root serves every package.
	Image g;
	// A null d skips the loop below.
	DIR *d = opendir(debs.c_str());
	// This counts the packages unpacked.
	int unpacked = 0;
	// The d != nullptr guard lets a missing folder end the loop at once.
	for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
		// This is the current directory entry's name.
		std::string deb = e->d_name;
		// Names shorter than ".deb", or not ending in it, are skipped.
		if (deb.size() < 4 || deb.substr(deb.size() - 4) != ".deb")
			continue;
		// Both paths are quoted with single quotes for the shell that system() runs.
		std::string cmd =
		    "dpkg-deb -x '" + debs + "/" + deb + "' '" + g.root + image_root + "'";
		// Every package must unpack into the image root, so their launchers land in the guest's
		// menu.
		ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
		// One more package was unpacked.
		unpacked++;
	}
	// The folder is closed only if it was opened.
	if (d != nullptr)
		closedir(d);
	// Without samples, the test fails under CI and is skipped elsewhere.
	if (unpacked == 0) {
		// Under CI, missing samples are a failure.
		if (sandbox::under_ci())
			FAIL() << "no sample packages in " << debs;
		// Elsewhere the test is skipped, with the reason printed.
		GTEST_SKIP() << "no sample packages in " << debs
		             << " (tools/run-tests fetches them)";
	}

	// These are the names of the launchers that the packages placed in the guest's menu.
	std::vector<std::string> names;
	// The menu folder now holds the unpacked launchers.
	d = opendir((g.root + image_root + menu).c_str());
	// The folder must exist after unpacking.
	ASSERT_NE(d, nullptr);
	// strstr matches ".desktop" anywhere in a name, not only at its end.
	for (struct dirent *e; (e = readdir(d)) != nullptr;)
		if (strstr(e->d_name, ".desktop") != nullptr)
			names.push_back(e->d_name);
	// The folder is closed before the names are converted.
	closedir(d);
	// The packages hold 21; a few less would still be a fair sample.
	EXPECT_GE(names.size(), 20u);

	// Each launcher is converted in turn, all in the same root.
	for (const std::string &name : names) {
		// Each one is converted by name.
		sandbox::Result r = g.convert_entry(name);
		// Each must convert.
		EXPECT_EQ(r.code(), 0) << name << ": " << r.err;
		// The host menu's checker must accept each copy.
		EXPECT_EQ(g.invalid(name), "") << name;
		// Each copy is read back whole.
		std::string copy = g.host_copy(name);
		// The copy must carry this image's mark as a whole line.
		EXPECT_NE(copy.find("\n" + marker), std::string::npos) << name;
		// This visits every line that starts with "Exec=". Since the first line is the group
		// header, none of them is at offset 0.
		for (size_t at = copy.find("\nExec="); at != std::string::npos;
		     at = copy.find("\nExec=", at + 1))
			EXPECT_EQ(copy.compare(at + 6, guest_exec.size() + 1, guest_exec + " "), 0)
			    << name << ": " << copy.substr(at + 1, copy.find('\n', at + 1) - at);
	}
	// An icon name that the package ships in hicolor.
	EXPECT_NE(
	    g.host_copy("htop.desktop")
	        .find("\nIcon=" + image_root + "/usr/share/icons/hicolor/scalable/apps/htop.svg\n"),
	    std::string::npos);
}

} // namespace
