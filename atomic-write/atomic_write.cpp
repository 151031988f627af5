/*
 * Writes a file by making it under a random hidden name beside the target, filling and flushing
 * it, then renaming it over the target. A process-wide pending name and directory fd tie each new
 * file to an atexit cleanup, so an exit before the rename removes it. The caller's check runs
 * twice, and its second answer picks between a rename that replaces and one that refuses a name
 * already taken. Every failure ends the process through err or errx, so callers never see an error
 * return.
 */
#include "atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// The new file while it is not yet in place: removed when the process ends
// before the rename, so that a refusal or failure leaves nothing behind.
static int pending_dir_fd = -1;
// Holds the newest pending name; create_pending fills it, and the rename and remove_pending read
// it, so one pending file is tracked at a time.
static char pending_name[64];

static void
remove_pending()
{
	// A negative fd means nothing is pending: no file was made yet, or the rename already took it.
	if (pending_dir_fd >= 0)
		unlinkat(pending_dir_fd, pending_name, 0);
}

// A fresh name for the new file, short enough beside any name, and hidden
// from those who list the directory.
static int
create_pending(int dir_fd, const char *dir, mode_t mode)
{
	// Sixteen tries of 48 random bits each; if every try meets EEXIST, the process ends.
	for (int tries = 0; tries < 16; tries++) {
		unsigned char bytes[6];
		if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
			err(1, "getrandom");
		// The 13-byte prefix plus 12 hex digits makes 25 bytes, well inside the 64-byte buffer.
		int n = snprintf(pending_name, sizeof pending_name, ".korvane-new-");
		for (unsigned char b : bytes)
			n += snprintf(pending_name + n, sizeof pending_name - (size_t)n, "%02x", b);
		// O_EXCL with O_NOFOLLOW makes any existing name, a link included, fail with EEXIST and be
		// retried rather than opened.
		int fd = openat(dir_fd, pending_name,
		                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST)
			err(1, "cannot create a file in %s", dir);
	}
	errx(1, "cannot find a free name for a new file in %s", dir);
}

static void
write_all(int fd, const char *s, size_t n, const char *what)
{
	while (n > 0) {
		ssize_t w = write(fd, s, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			err(1, "%s", what);
		// A short write moves past the bytes written and loops for the rest.
		s += w;
		n -= (size_t)w;
	}
}

bool
regular_file_replaceable(int dir_fd, const char *dir, const char *name)
{
	struct stat st;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
		if (errno == ENOENT)
			return false;
		err(1, "%s/%s", dir, name);
	}
	if (!S_ISREG(st.st_mode))
		errx(1, "%s/%s is not a regular file; left as it is", dir, name);
	return true;
}

void
write_atomically(int dir_fd, const char *dir, const char *name, const char *text, size_t len,
                 mode_t mode, old_file_check check_old)
{
	check_old(dir_fd, dir, name);
	static bool removal_registered;
	// Registered once per process; if atexit fails, the flag stays false and the next call tries
	// again.
	if (!removal_registered && atexit(remove_pending) == 0)
		removal_registered = true;
	int fd = create_pending(dir_fd, dir, mode);
	// Set only once the file exists, so the exit handler never unlinks a name this process did not
	// create.
	pending_dir_fd = dir_fd;
	char what[4200];
	snprintf(what, sizeof what, "%s/%s", dir, pending_name);
	write_all(fd, text, len, what);
	// fchmod sets the exact mode, because openat's mode was narrowed by the umask.
	if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0)
		err(1, "%s", what);
	// When the second look finds no old file, RENAME_NOREPLACE makes the rename fail with EEXIST
	// if one appeared in between.
	unsigned flags = check_old(dir_fd, dir, name) ? 0 : RENAME_NOREPLACE;
	if (renameat2(dir_fd, pending_name, dir_fd, name, flags) != 0) {
		if (errno == EEXIST)
			errx(1, "%s/%s appeared meanwhile; left alone", dir, name);
		err(1, "cannot rename %s to %s", what, name);
	}
	// Cleared right after the rename, since the pending name is gone and the exit handler must not
	// unlink under it.
	pending_dir_fd = -1;
	if (fsync(dir_fd) != 0)
		err(1, "%s", dir);
}
