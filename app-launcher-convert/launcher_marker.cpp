#include "launcher_marker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// An image name is one file name: 255 bytes, each escape two.
#define MARK_VALUE_MAX 512

static const char mark_key[] = GUEST_IMAGE_KEY "=";
static const char entry_group[] = "[Desktop Entry]";

// The start of a line of the file being read, whether that is all of it,
// and whether it stands in the [Desktop Entry] group.
struct line_t {
	char text[sizeof mark_key + MARK_VALUE_MAX + 1];
	size_t len;
	bool cut, in_entry;
};

// Ends the line; true, with its value, when it is the mark: a line of the
// [Desktop Entry] group that starts with the key and its equals sign. A
// header too long to keep still ends that group.
static bool
end_line(line_t *l, char *value, size_t *len)
{
	const size_t key_len = sizeof mark_key - 1;
	bool mark = false;
	if (l->len > 0 && l->text[0] == '[') {
		l->in_entry = !l->cut && l->len == sizeof entry_group - 1 &&
		              memcmp(l->text, entry_group, l->len) == 0;
	} else if (l->in_entry && l->len >= key_len && memcmp(l->text, mark_key, key_len) == 0) {
		*len = l->cut ? MARK_VALUE_MAX + 1 : l->len - key_len;
		memcpy(value, l->text + key_len, *len);
		mark = true;
	}
	l->len = 0;
	l->cut = false;
	return mark;
}

// The value of the mark, cut at MARK_VALUE_MAX + 1 bytes; false when the
// file has none. The converter writes its own right below [Desktop Entry],
// before any line of the guest's. The file is read a block at a time: no
// memory beyond a block and a line's start.
static bool
read_mark(int fd, char *value, size_t *len)
{
	char buf[4096];
	line_t line = {};
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n == 0 && end_line(&line, value, len);
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == '\n') {
				if (end_line(&line, value, len))
					return true;
			} else if (line.len < sizeof line.text) {
				line.text[line.len++] = buf[i];
			} else {
				line.cut = true;
			}
		}
	}
}

bool
marker_names_image(const char *value, unsigned long len, const char *image)
{
	// The escapes the converter may write into a string value.
	static const char from[] = "s\\nrt", to[] = " \\\n\r\t";
	size_t at = 0;
	for (size_t i = 0; i < len; i++, at++) {
		char c = value[i];
		if (c == '\\' && i + 1 < len && strchr(from, value[i + 1]) != nullptr)
			c = to[strchr(from, value[++i]) - from];
		if (c == '\0' || image[at] != c)
			return false;
	}
	return image[at] == '\0';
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
	char value[MARK_VALUE_MAX + 1];
	size_t len = 0;
	bool marked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_mark(fd, value, &len);
	close(fd);
	if (!marked)
		return HOST_LAUNCHER_FOREIGN;
	return marker_names_image(value, len, image) ? HOST_LAUNCHER_MARKED
	                                             : HOST_LAUNCHER_OTHER_IMAGE;
}
