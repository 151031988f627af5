#include "trusted_path.h"

#include "id_range.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

const char *
distrust(const struct stat *st, mode_t type)
{
	if ((st->st_mode & S_IFMT) != type)
		return type == S_IFDIR ? "is not a directory" : "is not a regular file";
	if (st->st_uid != 0)
		return "is not owned by root";
	if (st->st_mode & S_IWOTH)
		return "is writable by others";
	if (st->st_mode & S_IWGRP)
		return "is writable by its group";
	return nullptr;
}

const char *
distrust_image_root(const struct stat *st, unsigned range_first)
{
	const char *why = distrust(st, S_IFDIR);
	if (why == nullptr || st->st_uid != 0 || (st->st_mode & S_IFMT) != S_IFDIR ||
	    (st->st_mode & S_IWOTH))
		return why;
	if (!(st->st_mode & S_ISVTX))
		return "is writable by its group and not sticky";
	if (st->st_gid != range_first)
		return "is writable by a group that is not the image's guest root's";
	return nullptr;
}

// Whether the directory open at fd, which fails the plain rule for why, is
// the root folder of the image whose integration directory is beneath it.
static bool
trusted_image_root(int fd, const struct stat *st, const char **why)
{
	id_range r;
	const char *no_range;
	if (!read_id_range(fd, &r, &no_range)) {
		// Shaped as a root folder, but no range says whose group it is.
		if (distrust_image_root(st, st->st_gid) == nullptr)
			*why =
			    "is writable by its group, and no range of IDs of root's alone is in "
			    "its .korvane";
		return false;
	}
	*why = distrust_image_root(st, r.first);
	return *why == nullptr;
}

// Checks the file open at fd as type; on a fault, closes it and says why
// (NULL with errno set when it cannot be examined).
static bool
trusted(int fd, mode_t type, bool image_root, const char **why)
{
	struct stat st;
	*why = nullptr;
	if (fd == -1)
		return false;
	if (fstat(fd, &st) == -1) {
		int saved = errno;
		close(fd);
		errno = saved;
		return false;
	}
	*why = distrust(&st, type);
	if (*why != nullptr && image_root && trusted_image_root(fd, &st, why))
		return true;
	if (*why != nullptr)
		close(fd);
	return *why == nullptr;
}

int
open_trusted_path(const char *path, mode_t last_type, char *where, size_t where_size,
                  const char **why)
{
	size_t len = strlen(path);
	*why = nullptr;
	if (len >= where_size || path[0] != '/') {
		snprintf(where, where_size, "%s", path);
		errno = ENAMETOOLONG;
		return -1;
	}
	// The walk cuts where at each slash in turn: it names the part that is
	// being checked.
	memcpy(where, path, len + 1);
	int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	where[1] = '\0';
	if (!trusted(fd, S_IFDIR, false, why))
		return -1;
	where[1] = path[1];
	for (char *name = where + 1; *name != '\0';) {
		char *slash = strchr(name, '/');
		if (slash != nullptr)
			*slash = '\0';
		int next = openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
		int saved = errno;
		close(fd);
		errno = saved;
		// The integration directory's own name follows an image's root.
		bool image_root = slash != nullptr && strncmp(slash + 1, ".korvane", 8) == 0 &&
		                  (slash[9] == '/' || slash[9] == '\0');
		if (!trusted(next, slash != nullptr ? S_IFDIR : last_type, image_root, why))
			return -1;
		fd = next;
		if (slash == nullptr)
			break;
		*slash = '/';
		name = slash + 1;
	}
	return fd;
}

int
open_trusted_path_or_exit(const char *path, mode_t last_type, const char *refusal)
{
	// Static: a set-user-ID front end may run on a caller's stack of a few
	// KiB.
	static char where[4096 + 64];
	const char *why;
	int fd = open_trusted_path(path, last_type, where, sizeof where, &why);
	if (fd == -1 && why != nullptr)
		errx(1, "%s: %s %s", refusal, where, why);
	if (fd == -1)
		err(1, "%s: %s cannot be examined", refusal, where);
	return fd;
}
