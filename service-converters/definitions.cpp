/*
 * Builds host definition text in a fixed buffer, quotes words for a POSIX shell, and writes or
 * removes host definition files, but only when the file already there holds the wrap marker.
 * open_host_definition accepts only a regular file that is not a link, and holds_marker then reads
 * it whole; write_definition hands check_replaceable to write_atomically, and clean_definition
 * runs the same check before unlinking. Nearly every failure ends the process through err or errx.
 * The rest runs the host's systemctl with a fixed environment and removes SysV runlevel links.
 */
#include "definitions.h"

#include "atomic_write.h"
#include "check.h"
#include "guest_search_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void
put(text_out *t, const char *s, size_t n)
{
	// Comparing n with the room left, rather than len + n with size, cannot overflow as long as
	// len never exceeds size. Example: size 10, len 8, n 3 gives 3 > 2, so the process ends.
	if (n > t->size - t->len)
		errx(1, "the host definition would be larger than %zu bytes; not converted",
		     t->size);
	memcpy(t->buf + t->len, s, n);
	t->len += n;
}

void
put(text_out *t, const char *s)
{
	put(t, s, strlen(s));
}

void
put_sh_quoted(text_out *t, const char *s, size_t n)
{
	put(t, "'", 1);
	// Example: a'b is emitted as 'a'\''b'. The first pass writes "a" and the escaped quote, and
	// the next pass writes "b" and stops at the end of the text.
	for (const char *end = s + n, *q; s < end; s = q + 1) {
		q = static_cast<const char *>(memchr(s, '\'', (size_t)(end - s)));
		if (q == nullptr) {
			put(t, s, (size_t)(end - s));
			break;
		}
		put(t, s, (size_t)(q - s));
		put(t, "'\\''", 4);
	}
	put(t, "'", 1);
}

void
put_sh_quoted(text_out *t, const char *s)
{
	put_sh_quoted(t, s, strlen(s));
}

bool
starts_with(const char *s, size_t n, const char *word)
{
	size_t len = strlen(word);
	// Checking n first keeps memcmp within the n bytes. An empty word matches any input.
	return n >= len && memcmp(s, word, len) == 0;
}

static int
open_dir(const char *dir)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// Only a missing directory is made, and only its last component. EEXIST is accepted because
	// another process may have made it in the meantime.
	if (fd < 0 && errno == ENOENT) {
		if (mkdir(dir, 0755) != 0 && errno != EEXIST)
			err(1, "cannot make %s", dir);
		fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	}
	if (fd < 0)
		err(1, "%s", dir);
	return fd;
}

// Opens dir/name for reading when it is a regular file and not a link;
// -1 when nothing is there. Anything else ends the process with a message.
static int
open_host_definition(int dir_fd, const char *dir, const char *name)
{
	struct stat st;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno == ENOENT)
			return -1;
		err(1, "%s/%s", dir, name);
	}
	if (S_ISLNK(st.st_mode))
		errx(1, "%s/%s is a symbolic link; left alone", dir, name);
	if (!S_ISREG(st.st_mode))
		errx(1, "%s/%s is not a regular file; left alone", dir, name);
	// The file could be swapped between fstatat and openat. O_NONBLOCK keeps a FIFO put there from
	// blocking the open, and the inode and device comparison below catches the swap.
	int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat now;
	if (fd < 0 || fstat(fd, &now) != 0)
		err(1, "%s/%s", dir, name);
	if (!S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
		errx(1, "%s/%s changed while it was looked at; left alone", dir, name);
	return fd;
}

// True when the file holds the wrap marker, searched as the bridge searches
// it: in the text before its first zero byte.
static bool
holds_marker(int fd, const char *dir, const char *name)
{
	// One static buffer is reused on every call, with one byte kept for the terminator. A file
	// that fills exactly 4 MiB is refused even if it would end there.
	static char text[4 * 1024 * 1024 + 1];
	size_t len = 0;
	for (;;) {
		ssize_t n = read(fd, text + len, sizeof text - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "%s/%s", dir, name);
		if (n == 0)
			break;
		len += (size_t)n;
		if (len == sizeof text - 1)
			errx(1, "%s/%s is larger than %zu bytes; left alone", dir, name, len);
	}
	text[len] = '\0';
	// strstr stops at the first zero byte, so a marker after one is not seen.
	return strstr(text, wrap_marker) != nullptr;
}

// Refuses, with a message, to replace a host file that was not made for
// the guest.
bool
absent_or_made_for_guest(const char *dir, const char *name)
{
	// A missing directory counts as absent. Any other failure to open it answers false.
	int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd < 0)
		return errno == ENOENT;
	struct stat st;
	bool ok;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
		// A missing file is acceptable, but any other stat error is not.
		ok = errno == ENOENT;
	} else if (!S_ISREG(st.st_mode)) {
		// A link or any other non-regular file is treated as the host's own.
		ok = false;
	} else {
		int fd =
		    openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
		ok = fd >= 0 && holds_marker(fd, dir, name);
		if (fd >= 0)
			close(fd);
	}
	close(dir_fd);
	return ok;
}

// A host file that was not made for the guest is never replaced.
static bool
check_replaceable(int dir_fd, const char *dir, const char *name)
{
	int fd = open_host_definition(dir_fd, dir, name);
	// No old file means there is nothing to protect.
	if (fd < 0)
		return false;
	if (!holds_marker(fd, dir, name))
		errx(1, "%s/%s was not made for the guest (no wrap marker); left alone", dir, name);
	close(fd);
	return true;
}

void
write_definition(const char *dir, const char *name, const text_out *text, mode_t mode)
{
	int dir_fd = open_dir(dir);
	// The modes are not left to the umask: the host's tools need them.
	write_atomically(dir_fd, dir, name, text->buf, text->len, mode, check_replaceable);
	close(dir_fd);
	printf("%s: wrote %s/%s\n", program_invocation_short_name, dir, name);
}

bool
clean_definition(const char *dir, const char *name, void (*before_removal)(const char *name))
{
	int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd < 0 && errno == ENOENT)
		return false;
	if (dir_fd < 0)
		err(1, "%s", dir);
	int fd = open_host_definition(dir_fd, dir, name);
	if (fd < 0) {
		close(dir_fd);
		return false;
	}
	if (!holds_marker(fd, dir, name))
		errx(1, "%s/%s was not made for the guest (no wrap marker); left alone", dir, name);
	close(fd);
	// The hook runs only after the marker check has passed, so a refused file never triggers it.
	if (before_removal != nullptr)
		before_removal(name);
	if (unlinkat(dir_fd, name, 0) != 0)
		err(1, "cannot remove %s/%s", dir, name);
	close(dir_fd);
	printf("%s: removed %s/%s\n", program_invocation_short_name, dir, name);
	return true;
}

bool
run_host_program(const char *path, char *const argv[], char *const envp[], int in, int out)
{
	// Flushing first makes text buffered by this process reach stdout before the child's output,
	// and keeps it from being copied into the child.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		err(1, "fork");
	if (pid == 0) {
		// A failed dup2 reports 127, the same as a failed exec, and the child never runs.
		if ((in != -1 && dup2(in, 0) < 0) || (out != -1 && dup2(out, 1) < 0))
			_exit(127);
		execve(path, argv, envp);
		warn("%s", path);
		_exit(127);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			err(1, "waitpid");
	// A child killed by a signal counts as failure.
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the host's systemctl with argv when the host runs systemd; true
// when it did and succeeded. Nothing of the caller's environment goes to
// it, and its output goes to the converters log with the rest.
static bool
run_host_systemctl(const char *const argv[], bool *ran)
{
	struct stat st;
	*ran = lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
	if (!*ran)
		return false;
	char *const envp[] = {const_cast<char *>("PATH=" HOST_SEARCH_PATH), nullptr};
	// If /dev/null cannot be opened, null is -1 and systemctl inherits this process's standard
	// input.
	int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	bool ok =
	    run_host_program("/bin/systemctl", const_cast<char *const *>(argv), envp, null, -1);
	if (null != -1)
		close(null);
	return ok;
}

void
reload_host_systemd()
{
	const char *const argv[] = {"systemctl", "daemon-reload", nullptr};
	bool ran;
	if (run_host_systemctl(argv, &ran))
		printf("%s: the host's systemd reloaded its units\n",
		       program_invocation_short_name);
	else if (ran)
		warnx("systemctl daemon-reload failed");
}

void
stop_host_unit(const char *unit)
{
	const char *const argv[] = {"systemctl", "disable", "--now", "--quiet", unit, nullptr};
	bool ran;
	if (run_host_systemctl(argv, &ran))
		printf("%s: the host's systemd stopped and disabled %s\n",
		       program_invocation_short_name, unit);
	else if (ran)
		warnx("systemctl disable --now %s failed", unit);
}

void
stop_generated_unit(const char *unit)
{
	const char *const argv[] = {"systemctl", "stop", "--quiet", unit, nullptr};
	bool ran;
	if (run_host_systemctl(argv, &ran))
		printf("%s: the host's systemd stopped %s\n", program_invocation_short_name, unit);
	else if (ran)
		warnx("systemctl stop %s failed", unit);
}

// Whether the directory entry is SNNname or KNNname.
static bool
is_runlevel_link_name(const char *entry, const char *name)
{
	// A short entry fails at its terminator, which is not a digit. Example: "S20cron" with name
	// "cron" matches, but "S2cron" does not, because 'c' is not a digit.
	return (entry[0] == 'S' || entry[0] == 'K') && entry[1] >= '0' && entry[1] <= '9' &&
	       entry[2] >= '0' && entry[2] <= '9' && strcmp(entry + 3, name) == 0;
}

// Whether the link in dir_fd leads to the host's init script name.
static bool
leads_to_script(int dir_fd, const char *entry, const char *name)
{
	char target[PATH_MAX + 1], relative[PATH_MAX], absolute[PATH_MAX];
	// An entry that is not a link makes readlinkat fail, which answers false. One byte is kept
	// free for the terminator.
	ssize_t n = readlinkat(dir_fd, entry, target, sizeof target - 1);
	if (n < 0)
		return false;
	target[n] = '\0';
	snprintf(relative, sizeof relative, "../init.d/%s", name);
	snprintf(absolute, sizeof absolute, "/etc/init.d/%s", name);
	return strcmp(target, relative) == 0 || strcmp(target, absolute) == 0;
}

void
remove_runlevel_links(const char *name)
{
	// The levels walked are 0 through 6 and S. A missing rc directory is skipped.
	for (const char *level = "0123456S"; *level != '\0'; level++) {
		char dir[16];
		snprintf(dir, sizeof dir, "/etc/rc%c.d", *level);
		int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		DIR *d = dir_fd < 0 ? nullptr : fdopendir(dir_fd);
		if (d == nullptr) {
			if (dir_fd >= 0)
				close(dir_fd);
			continue;
		}
		while (struct dirent *e = readdir(d)) {
			if (!is_runlevel_link_name(e->d_name, name) ||
			    !leads_to_script(dir_fd, e->d_name, name))
				continue;
			// A failed removal is only warned about, and the scan goes on.
			if (unlinkat(dir_fd, e->d_name, 0) != 0)
				warn("cannot remove %s/%s", dir, e->d_name);
			else
				printf("%s: removed %s/%s\n", program_invocation_short_name, dir,
				       e->d_name);
		}
		closedir(d);
	}
}
