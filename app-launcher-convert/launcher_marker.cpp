#include "launcher_marker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// An image name is one file name: 255 bytes, each escape two.
#define MARK_VALUE_MAX 512

// The value of the first line that starts with the key and its equals
// sign, cut at MARK_VALUE_MAX + 1 bytes; false when there is no such line.
// The file is read a block at a time: no memory beyond one block.
static bool
read_mark(int fd, char *value, size_t *len)
{
	static const char wanted[] = GUEST_IMAGE_KEY "=";
	const size_t wanted_len = sizeof wanted - 1;
	char buf[4096];
	size_t matched = 0; // bytes of `wanted` matched at the start of this line
	bool line_start = true, in_value = false;
	*len = 0;
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			char c = buf[i];
			if (in_value) {
				if (c == '\n')
					return true;
				if (*len <= MARK_VALUE_MAX)
					value[(*len)++] = c;
			} else if (c == '\n') {
				line_start = true;
				matched = 0;
			} else if (line_start && c == wanted[matched]) {
				in_value = ++matched == wanted_len;
			} else {
				line_start = false;
			}
		}
	}
	return in_value;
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
