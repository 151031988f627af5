#include "guest_search_path.h"

#include <cstdio>
#include <cstring>

size_t
guest_search_candidate(size_t index, const char *name, char *out, size_t size)
{
	const char *dir = GUEST_SEARCH_PATH;
	for (size_t i = 0; i < index && *dir != '\0'; i++) {
		dir += strcspn(dir, ":");
		dir += *dir == ':';
	}
	if (*dir == '\0')
		return 0;
	int len = snprintf(out, size, "%.*s/%s", (int)strcspn(dir, ":"), dir, name);
	return len < 0 ? size : (size_t)len;
}
