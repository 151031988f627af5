/*
 * Splits a path under IMAGES_DIR into its image root and guest path, without touching the file
 * system.
 */
#include "host_path.h"

#include <cstring>

bool
split_host_path(const char *path, char *root, size_t root_size, const char **guest_path)
{
	size_t dir_len = strlen(IMAGES_DIR);
	if (strncmp(path, IMAGES_DIR, dir_len) != 0)
		return false;
	const char *name = path + dir_len;
	const char *slash = strchr(name, '/');
	if (slash == nullptr)
		return false;
	size_t name_len = (size_t)(slash - name);
	if (name_len == 0 || (name_len == 1 && name[0] == '.') ||
	    (name_len == 2 && name[0] == '.' && name[1] == '.'))
		return false;
	if (dir_len + name_len >= root_size)
		return false;
	memcpy(root, path, dir_len + name_len);
	root[dir_len + name_len] = 0;
	// "NAME//bin" gives "/bin"; "NAME/" alone gives false.
	while (slash[1] == '/')
		slash++;
	*guest_path = slash;
	return slash[1] != 0;
}
