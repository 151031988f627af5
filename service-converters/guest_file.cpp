#include "guest_file.h"

#include "check.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

size_t
read_guest_file(const char *root, const char *guest_path, char *text, size_t size)
{
	check(size > GUEST_FILE_MAX);
	int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		err(1, "%s", root);
	// Non-blocking, so that opening a FIFO does not wait for a writer.
	int fd = open_in_image(root_fd, guest_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		err(1, "guest %s", guest_path);
	close(root_fd);
	struct stat st;
	if (fstat(fd, &st) != 0)
		err(1, "guest %s", guest_path);
	if (!S_ISREG(st.st_mode))
		errx(1, "guest %s: not a regular file; not converted", guest_path);
	if (st.st_size > GUEST_FILE_MAX)
		errx(1, "guest %s: larger than %d bytes; not converted", guest_path,
		     GUEST_FILE_MAX);
	size_t len = 0;
	for (;;) {
		ssize_t n = read(fd, text + len, size - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "guest %s", guest_path);
		if (n == 0)
			break;
		len += (size_t)n;
		// It grew while it was read.
		if (len > GUEST_FILE_MAX)
			errx(1, "guest %s: larger than %d bytes; not converted", guest_path,
			     GUEST_FILE_MAX);
	}
	close(fd);
	text[len] = '\0';
	// Read as text: a zero byte would end it early.
	if (memchr(text, '\0', len) != nullptr)
		errx(1, "guest %s: holds a zero byte; not converted", guest_path);
	return len;
}
