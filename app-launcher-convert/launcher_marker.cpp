#include "launcher_marker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The bytes of a line that are looked at: more than a group header or a
// mark line of any image name holds.
enum { LINE_KEPT = 1024 };

// Whether a line (without its line feed) is the key with the image's
// name as its value, the value's escapes undone.
static bool
is_mark_of(const char *line, size_t len, const char *image)
{
	static const char key[] = GUEST_IMAGE_KEY "=";
	static const char escaped[] = "stnr\\", plain[] = " \t\n\r\\";
	if (len < sizeof key - 1 || memcmp(line, key, sizeof key - 1) != 0)
		return false;
	const char *v = line + sizeof key - 1, *end = line + len;
	for (const char *c = image; *c != '\0'; c++) {
		if (v == end)
			return false;
		char got = *v++;
		const char *at = got == '\\' && v < end ? strchr(escaped, *v) : nullptr;
		if (at != nullptr && *at != '\0') {
			got = plain[at - escaped];
			v++;
		}
		if (got != *c)
			return false;
	}
	return v == end;
}

// A line of the file being read: its first bytes, whether they are all
// of it, and whether it stands in the [Desktop Entry] group.
struct line_t {
	char text[LINE_KEPT];
	size_t len;
	bool cut, in_entry;
};

// Ends the line: true when it is the image's mark. A line longer than is
// kept is neither a mark nor a header that starts [Desktop Entry], though
// as a header it still ends that group.
static bool
end_line(line_t *l, const char *image)
{
	static const char entry_group[] = "[Desktop Entry]";
	bool mark = false;
	if (l->len > 0 && l->text[0] == '[')
		l->in_entry = !l->cut && l->len == sizeof entry_group - 1 &&
		              memcmp(l->text, entry_group, l->len) == 0;
	else
		mark = !l->cut && l->in_entry && is_mark_of(l->text, l->len, image);
	l->len = 0;
	l->cut = false;
	return mark;
}

// Whether the file's [Desktop Entry] group holds the image's mark. It is
// read a block at a time: no memory beyond a block and a line's start.
static bool
carries_mark(int fd, const char *image)
{
	char buf[4096];
	line_t line = {};
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			return end_line(&line, image);
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == '\n') {
				if (end_line(&line, image))
					return true;
			} else if (line.len < sizeof line.text) {
				line.text[line.len++] = buf[i];
			} else {
				line.cut = true;
			}
		}
	}
}

host_launcher_t
host_launcher_kind(int dir_fd, const char *name, const char *image)
{
	struct stat st;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? HOST_LAUNCHER_MISSING : HOST_LAUNCHER_FOREIGN;
	if (!S_ISREG(st.st_mode) || st.st_size > HOST_LAUNCHER_MAX)
		return HOST_LAUNCHER_FOREIGN;
	// Not a link, not a FIFO: the entry may have changed since it was looked at.
	int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? HOST_LAUNCHER_MISSING : HOST_LAUNCHER_FOREIGN;
	bool marked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && carries_mark(fd, image);
	close(fd);
	return marked ? HOST_LAUNCHER_MARKED : HOST_LAUNCHER_FOREIGN;
}
