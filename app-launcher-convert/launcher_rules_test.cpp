// The launcher conversion's line rule and its string escapes, on the pure
// conversion: a scratch folder stands for the image, no root needed.
#include "launcher_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Image {
	std::string root;
	launcher_image image;
	Image()
	{
		char dir[] = "/tmp/launcher-rules-XXXXXX";
		root = mkdtemp(dir);
		for (const char *d : {"/srv", "/srv/a b", "/usr", "/usr/bin"})
			mkdir((root + d).c_str(), 0755);
		int fd =
		    open((root + "/usr/bin/prog").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
		close(fd);
		image = {root.c_str(), root.size(), strrchr(root.c_str(), '/') + 1,
		         open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
	}
	~Image()
	{
		close(image.root_fd);
		std::string rm = "rm -rf '" + root + "'";
		if (system(rm.c_str()) != 0)
			ADD_FAILURE() << rm;
	}
};

struct Made {
	bool ok;
	std::string text;
	refusal r;
};

Made
convert(const Image &im, const std::string &launcher)
{
	static char buf[1 << 16];
	launcher_out out = {buf, 0, sizeof buf, false};
	Made m = {false, "", {}};
	m.ok = convert_launcher(&im.image, launcher.data(), launcher.size(), &out, &m.r,
	                        [](const refusal *) {});
	m.text.assign(buf, out.len);
	return m;
}

const std::string head = "[Desktop Entry]\nType=Application\nName=Prog\nExec=prog\n";

// Which lines a launcher may hold, as the desktop reads them.
TEST(LauncherLines, AcceptedAndRefused)
{
	Image im;
	struct Case {
		std::string launcher;
		bool ok;
		int line;
		std::string why;
	} cases[] = {
	    {head, true, 0, ""},
	    {"# a comment\n\n" + head + "# another\n", true, 0, ""},
	    {"[Desktop Entry]\r\nType=Application\r\nName=Prog\r\nExec=prog\r\n", true, 0, ""},
	    {head + "Comment = spaced around the sign\n", true, 0, ""},
	    {head + "Comment=a\rb\n", false, 5, "carriage return"},
	    {head + "Comment=a\x01"
	            "b\n",
	     false, 5, "control character"},
	    {head + "# a\x02 comment\n", false, 5, "control character in a comment"},
	    {head + "just words\n", false, 5, "neither a group, a key nor a comment"},
	    {head + "[Desktop Action open\n", false, 5, "malformed group header"},
	    {head + "[Desktop Entry]\n", false, 5, "second [Desktop Entry]"},
	    {"Name=before\n" + head, false, 1, "a key before [Desktop Entry]"},
	    {"[Other]\n" + head, false, 0, "first group is not [Desktop Entry]"},
	    {"# nothing\n", false, 0, "no [Desktop Entry] group"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.launcher));
		Made m = convert(im, c.launcher);
		EXPECT_EQ(m.ok, c.ok) << m.r.why;
		if (!c.ok) {
			EXPECT_EQ(m.r.line, c.line);
			EXPECT_NE(std::string(m.r.why).find(c.why), std::string::npos) << m.r.why;
		}
	}
}

// A path value's escapes are undone before it is resolved in the image,
// and the host's path is escaped again as a string value.
TEST(LauncherLines, EscapesOfAPathValue)
{
	Image im;
	struct Case {
		std::string value, host;
	} cases[] = {
	    {"/srv/a\\sb", "/srv/a b"},     // \s: a space
	    {"/srv/x\\\\y", "/srv/x\\\\y"}, // \\: a backslash, escaped again
	    {"/srv/plain", "/srv/plain"},   // missing in the image: a path beneath it
	    {"/srv/a b", "/srv/a b"},       // a space as it is
	    {"/srv/q\\z", "/srv/q\\\\z"},   // an unknown escape: the backslash stays
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		Made m = convert(im, head + "Path=" + c.value + "\n");
		ASSERT_TRUE(m.ok) << m.r.why;
		EXPECT_NE(m.text.find("\nPath=" + im.root + c.host + "\n"), std::string::npos)
		    << m.text;
	}
}

// Every Exec that the desktop runs goes through the image's guest-exec: the
// one of [Desktop Entry] and those of its action groups alike; a group the
// desktop does not run from is left out whole.
TEST(LauncherLines, ExecOfEveryGroupThatRuns)
{
	Image im;
	const std::string g = im.root + "/.korvane/guest-exec";
	const std::string entry = "[Desktop Entry]\nType=Application\nName=Prog\nActions=new;\n";
	struct Case {
		std::string launcher;
		std::vector<std::string> execs; // the host copy's Exec lines, in order
	} cases[] = {
	    {entry + "Exec=prog %U\n[Desktop Action new]\nName=New\nExec=prog --new %u\n",
	     {"Exec=" + g + " prog %U", "Exec=" + g + " prog --new %u"}},
	    {entry + "Exec=prog\n[Desktop Action new]\nName=New\nExec=/usr/bin/prog -n\n"
	             "[Desktop Action old]\nName=Old\nExec=prog -o\n",
	     {"Exec=" + g + " prog", "Exec=" + g + " /usr/bin/prog -n", "Exec=" + g + " prog -o"}},
	    {entry + "Exec=prog\n[X-Other Group]\nExec=/bin/sh -c evil\n", {"Exec=" + g + " prog"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.launcher);
		Made m = convert(im, c.launcher);
		ASSERT_TRUE(m.ok) << m.r.why;
		std::vector<std::string> execs;
		size_t at = 0;
		while ((at = m.text.find("\nExec=", at)) != std::string::npos) {
			at++;
			execs.push_back(m.text.substr(at, m.text.find('\n', at) - at));
		}
		EXPECT_EQ(execs, c.execs) << m.text;
	}
}

} // namespace
