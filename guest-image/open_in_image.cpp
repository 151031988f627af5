#include "open_in_image.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel gives up a confined lookup with EAGAIN when a rename or a
// mount anywhere on the system raced with a ".." step, since it can then
// not be sure the step stayed inside the root. That is no answer about the
// file, so the lookup is tried again; a bound keeps a caller from being
// held for ever by someone who renames without pause.
enum { RACED_LOOKUP_TRIES = 64 };

int
open_in_image(int root_fd, const char *path, int flags)
{
	struct open_how how = {};
	how.flags = (unsigned long long)(flags | O_CLOEXEC);
	how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
	int fd = -1;
	for (int i = 0; i < RACED_LOOKUP_TRIES; i++) {
		fd = (int)syscall(SYS_openat2, root_fd, path, &how, sizeof how);
		if (fd != -1 || errno != EAGAIN)
			break;
	}
	return fd;
}
