/*
 * Finds the image a program belongs to from the kernel's record of the program's own file.
 * read_own_location fetches that path, image_root_length checks that it ends in IMAGE-ROOT/where
 * and measures the root, and find_own_image_root joins the two, cutting the path down to the root
 * in the same buffer. image_name_of points into that root and copies nothing.
 */
#include "own_image_root.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

size_t
read_own_location(char *path, size_t size)
{
	// readlink writes no terminator and returns at most size bytes, so a result of exactly size
	// may be cut short.
	ssize_t n = readlink("/proc/self/exe", path, size);
	if (n == (ssize_t)size)
		errno = ENAMETOOLONG; // cut short: no room for the terminator
	if (n == -1 || n == (ssize_t)size)
		err(1, "Failed to read /proc/self/exe");
	path[n] = '\0';
	return (size_t)n;
}

size_t
image_root_length(const char *path, const char *where)
{
	size_t where_len = strlen(where);
	if (path[0] != '/' || where_len == 0 || where[0] == '/')
		return 0;
	// Where any name will do, the comparison ends after the last slash,
	// and a name must follow it.
	size_t end = strlen(path);
	if (where[where_len - 1] == '/') {
		const char *slash = strrchr(path, '/');
		if (slash[1] == '\0')
			return 0;
		end = (size_t)(slash + 1 - path);
	}
	// For path "/srv/img/bin/tool" and where "bin/tool", end is 17 and where_len 8; path+9 matches
	// where and path[8] is '/', so 9 is returned, the length of "/srv/img/".
	if (end < where_len + 1 || memcmp(path + end - where_len, where, where_len) != 0 ||
	    path[end - where_len - 1] != '/')
		return 0;
	return end - where_len;
}

size_t
find_own_image_root(const char *where, char *root, size_t size)
{
	read_own_location(root, size);
	size_t len = image_root_length(root, where);
	if (len == 0)
		errx(1, "%s: not installed in IMAGE-ROOT/%s", root, where);
	root[len] = '\0';
	return len;
}

const char *
image_name_of(const char *root, size_t root_len, size_t *len)
{
	size_t end = root_len;
	while (end > 0 && root[end - 1] == '/')
		end--;
	size_t start = end;
	while (start > 0 && root[start - 1] != '/')
		start--;
	*len = end - start;
	return root + start;
}
