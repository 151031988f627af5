#include "launcher_marker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Whether a line of the file starts with the key and its equals sign. The
// file is read a block at a time: no memory beyond one block.
static bool
carries_key(int fd)
{
	static const char wanted[] = GUEST_IMAGE_KEY "=";
	const size_t wanted_len = sizeof wanted - 1;
	char buf[4096];
	size_t matched = 0; // bytes of `wanted` matched at the start of this line
	bool line_start = true;
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			char c = buf[i];
			if (c == '\n') {
				line_start = true;
				matched = 0;
			} else if (line_start && c == wanted[matched]) {
				if (++matched == wanted_len)
					return true;
			} else {
				line_start = false;
			}
		}
	}
	return false;
}

host_launcher_t
host_launcher_kind(int dir_fd, const char *name)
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
	bool marked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && carries_key(fd);
	close(fd);
	return marked ? HOST_LAUNCHER_MARKED : HOST_LAUNCHER_FOREIGN;
}
