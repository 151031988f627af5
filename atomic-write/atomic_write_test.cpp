// The atomic writer on a scratch directory: the new file in place whole
// and with its mode, the old one kept wherever the caller or a race says
// it must stay, and no half-written file left behind in any case.
#include "atomic_write.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Each Scratch owns a fresh directory under /tmp and a read-only descriptor of it, which
// write_atomically needs to flush the directory.
struct Scratch {
	std::string dir;
	int fd = -1;
	Scratch()
	{
		char tmpl[] = "/tmp/atomic-write-test.XXXXXX";
		dir = mkdtemp(tmpl);
		fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	}
	~Scratch()
	{
		std::string cmd = "rm -rf '" + dir + "'";
		if (system(cmd.c_str()) != 0)
			ADD_FAILURE() << cmd;
		close(fd);
	}
	void put(const char *name, const char *text) const
	{
		int f = openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(f, 0);
		ASSERT_EQ(write(f, text, strlen(text)), (ssize_t)strlen(text));
		close(f);
	}
	// One read of up to 256 bytes covers the short test texts; a missing file reads as "(none)",
	// so the check still compares strings.
	std::string read(const char *name) const
	{
		int f = openat(fd, name, O_RDONLY | O_CLOEXEC);
		if (f < 0)
			return "(none)";
		char buf[256];
		ssize_t n = ::read(f, buf, sizeof buf);
		close(f);
		return std::string(buf, n < 0 ? 0 : (size_t)n);
	}
	// Every name in the directory but . and .., sorted by the shell.
	std::string names() const
	{
		std::string all;
		DIR *d = opendir(dir.c_str());
		for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				all += std::string(e->d_name) + " ";
		if (d != nullptr)
			closedir(d);
		return all;
	}
};

bool
old_may_go(int dir_fd, const char *, const char *name)
{
	// Any entry there, of any type, counts as one that may go, so the second look returns true and
	// the rename replaces.
	struct stat st;
	return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Counts calls to the check within one case; reset before each case, so call 1 is the look before
// creation and call 2 the look before the rename.
int looks;

bool
refuse_at_second_look(int, const char *dir, const char *name)
{
	// By the second call the new file already exists under its pending name, so this case shows
	// that the exit handler removes it.
	if (++looks == 2)
		errx(1, "%s/%s: swapped meanwhile", dir, name);
	return true;
}

bool
appears_after_first_look(int dir_fd, const char *, const char *name)
{
	// Making the target between the looks while answering false makes the RENAME_NOREPLACE rename
	// fail with EEXIST.
	if (++looks == 2) {
		int f = openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (f < 0 || write(f, "theirs", 6) != 6)
			_exit(99);
		close(f);
	}
	return false;
}

bool
refuse_at_once(int, const char *dir, const char *name)
{
	// Exiting here, before create_pending runs, leaves nothing to clean up.
	errx(1, "%s/%s: not ours", dir, name);
}

} // namespace

TEST(AtomicWrite, ReplacesTheFileWholeWithItsModeWhateverTheUmask)
{
	Scratch s;
	s.put("unit", "old");
	struct stat before;
	ASSERT_EQ(fstatat(s.fd, "unit", &before, 0), 0);
	// Under a 077 umask openat would create the file 0600, so a 0644 result can come only from
	// fchmod.
	mode_t saved = umask(077);
	write_atomically(s.fd, s.dir.c_str(), "unit", "new text\n", 9, 0644, old_may_go);
	umask(saved);
	struct stat after;
	ASSERT_EQ(fstatat(s.fd, "unit", &after, 0), 0);
	EXPECT_EQ(s.read("unit"), "new text\n");
	EXPECT_EQ(after.st_mode & 07777, 0644u);
	EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not renamed over";
	EXPECT_EQ(s.names(), "unit ");
}

TEST(AtomicWrite, ARegularFileMayBeReplacedAndNothingElse)
{
	Scratch s;
	// A missing name returns false rather than ending the process.
	EXPECT_FALSE(regular_file_replaceable(s.fd, s.dir.c_str(), "none"));
	s.put("file", "x");
	EXPECT_TRUE(regular_file_replaceable(s.fd, s.dir.c_str(), "file"));
	ASSERT_EQ(symlinkat("file", s.fd, "link"), 0);
	EXPECT_EXIT(regular_file_replaceable(s.fd, s.dir.c_str(), "link"),
	            testing::ExitedWithCode(1), "link is not a regular file; left as it is");
	ASSERT_EQ(mkdirat(s.fd, "dir", 0755), 0);
	EXPECT_EXIT(regular_file_replaceable(s.fd, s.dir.c_str(), "dir"),
	            testing::ExitedWithCode(1), "dir is not a regular file; left as it is");
}

TEST(AtomicWrite, MakesTheFileWhereNoneWas)
{
	Scratch s;
	write_atomically(s.fd, s.dir.c_str(), "fresh", "x", 1, 0755, old_may_go);
	EXPECT_EQ(s.read("fresh"), "x");
	EXPECT_EQ(s.names(), "fresh ");
}

// Each way the write may not go on: the process ends with the message, the
// file there stays as it was, and nothing of the new one is left.
TEST(AtomicWrite, ARefusalOrARaceLeavesTheOldFileAndNoLeftover)
{
	struct Case {
		const char *what;
		old_file_check check;
		const char *message, *kept;
	} cases[] = {
	    {"refused before anything is written", refuse_at_once, "not ours", "old"},
	    {"refused at the look before the rename", refuse_at_second_look, "swapped meanwhile",
	     "old"},
	    {"a file that appeared after the first look", appears_after_first_look,
	     "appeared meanwhile; left alone", "theirs"},
	};
	for (const Case &c : cases) {
		Scratch s;
		// Only the race case starts without a target; the file its check makes is the "theirs"
		// that must survive.
		if (c.check != appears_after_first_look)
			s.put("unit", "old");
		looks = 0;
		// EXPECT_EXIT runs the write in a child process, so the atexit handler runs there on errx
		// and the parent then inspects what the child left.
		EXPECT_EXIT(write_atomically(s.fd, s.dir.c_str(), "unit", "new", 3, 0644, c.check),
		            testing::ExitedWithCode(1), c.message)
		    << c.what;
		EXPECT_EQ(s.read("unit"), c.kept) << c.what;
		// Only "unit" left shows that the pending file was removed in each case.
		EXPECT_EQ(s.names(), "unit ") << c.what;
	}
}
