// The menu refresh as a whole process, in a root of its own with the
// host's update-desktop-database: the MIME cache it writes, and what it
// does not read.
#include "sandbox.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The script's path inside the root; Root copies it there from the source tree.
const std::string script = "/usr/libexec/korvane/menu-refresh";
const std::string menu = "/srv/menu";

// A minimal entry with one MIME type, so each launcher's line in the cache can be found by its
// type alone.
std::string
launcher(const std::string &mime)
{
	return "[Desktop Entry]\nType=Application\nName=X\nExec=x %f\nMimeType=" + mime + ";\n";
}

// A fresh root per object, holding the script and an empty menu directory that each test fills.
struct Root {
	std::string root;

	Root()
	{
		root = sandbox::make_root();
		sandbox::put_copy(root, script, KORVANE_SOURCE_DIR "/menu-refresh/menu-refresh");
		sandbox::make_dirs(root, menu);
	}
	// The script runs with PATH limited to /usr/bin and /bin and a 20000 ms timeout.
	sandbox::Result run(const std::vector<std::string> &args) const
	{
		std::vector<std::string> argv = {script};
		argv.insert(argv.end(), args.begin(), args.end());
		sandbox::Options o;
		o.timeout_ms = 20000;
		return sandbox::run(root, argv, {"PATH=/usr/bin:/bin"}, o);
	}
};

TEST(MenuRefresh, CachesTheRegularLaunchersAndReadsNoFifo)
{
	REQUIRE_SANDBOX();
	// The test uses the host's update-desktop-database, so it is skipped when that program is not
	// there.
	if (access("/usr/bin/update-desktop-database", X_OK) != 0)
		GTEST_SKIP() << "no update-desktop-database (desktop-file-utils)";
	Root r;
	sandbox::put_file(r.root, menu + "/plain.desktop", launcher("text/x-plain"));
	// An entry in a subdirectory is expected in the cache as "kde4-sub.desktop", its path joined
	// with '-'.
	sandbox::put_file(r.root, menu + "/kde4/sub.desktop", launcher("text/x-sub"));
	sandbox::put_file(r.root, "/srv/elsewhere.desktop", launcher("text/x-linked"));
	// A link to a regular file outside the menu is cached under the link's own name; the dangling
	// one must not make the run fail.
	sandbox::put_link(r.root, menu + "/linked.desktop", "/srv/elsewhere.desktop");
	sandbox::put_link(r.root, menu + "/dangling.desktop", "/srv/nowhere.desktop");
	// A reader opening this FIFO would block; the cache must not mention it.
	ASSERT_EQ(mkfifo(sandbox::host_path(r.root, menu + "/fifo.desktop").c_str(), 0644), 0);
	// A stale cache line whose launcher does not exist; the refresh replaces the file, so "gone"
	// must vanish.
	sandbox::put_file(r.root, menu + "/mimeinfo.cache",
	                  "[MIME Cache]\ntext/x-gone=gone.desktop;\n");

	sandbox::Result res = r.run({menu});
	EXPECT_EQ(res.code(), 0) << res.err;
	EXPECT_EQ(res.out, "menu-refresh: the MIME cache of /srv/menu refreshed (1 round(s))\n");
	std::string cache = sandbox::slurp(r.root, menu + "/mimeinfo.cache");
	for (const char *line : {"text/x-plain=plain.desktop;", "text/x-sub=kde4-sub.desktop;",
	                         "text/x-linked=linked.desktop;"})
		EXPECT_NE(cache.find(std::string("\n") + line + "\n"), std::string::npos)
		    << line << " in:\n"
		    << cache;
	EXPECT_EQ(cache.find("gone"), std::string::npos) << cache;
	EXPECT_EQ(cache.find("fifo"), std::string::npos) << cache;
	struct stat st = {};
	ASSERT_EQ(stat(sandbox::host_path(r.root, menu + "/mimeinfo.cache").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	// Nothing of its own is left in the menu.
	DIR *dir = opendir(sandbox::host_path(r.root, menu).c_str());
	ASSERT_NE(dir, nullptr);
	// A temporary file with the ".mimeinfo.cache." prefix left behind would show up here.
	for (struct dirent *d; (d = readdir(dir)) != nullptr;)
		EXPECT_NE(std::string(d->d_name).rfind(".mimeinfo.cache.", 0), 0u) << d->d_name;
	closedir(dir);
}

TEST(MenuRefresh, CommandLine)
{
	REQUIRE_SANDBOX();
	const std::string usage = "usage: menu-refresh menu-directory\n";
	struct Case {
		std::vector<std::string> args;
		int code;
		std::string err;
	};
	// No argument, two arguments or a relative path give the usage with status 2; an absolute path
	// that is no directory gives status 1.
	const Case cases[] = {
	    {{}, 2, usage},
	    {{menu, menu}, 2, usage},
	    {{"srv/menu"}, 2, usage},
	    {{"/srv/none"}, 1, "menu-refresh: /srv/none: not a directory\n"},
	};
	Root r;
	for (const Case &c : cases) {
		sandbox::Result res = r.run(c.args);
		EXPECT_EQ(res.code(), c.code) << c.args.size();
		EXPECT_EQ(res.err, c.err) << c.args.size();
	}
	// Help exits 0 with the usage at the start of standard output.
	sandbox::Result help = r.run({"--help"});
	EXPECT_EQ(help.code(), 0);
	EXPECT_EQ(help.out.substr(0, usage.size()), usage);
}

} // namespace
