#include "id_range.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

id_range
id_range_of_slot(unsigned slot)
{
	return id_range{ID_RANGE_BASE + slot * ID_RANGE_SIZE, ID_RANGE_SIZE};
}

static bool
parse_number(const char **p, const char *end, char stop, unsigned long *out)
{
	const char *s = *p;
	unsigned long v = 0;
	if (s == end || *s < '0' || *s > '9' || (*s == '0' && s + 1 < end && s[1] != stop))
		return false;
	for (; s < end && *s >= '0' && *s <= '9'; s++) {
		v = v * 10 + (unsigned long)(*s - '0');
		if (v > 0xffffffffUL)
			return false;
	}
	if (s == end || *s != stop)
		return false;
	*out = v;
	*p = s + 1;
	return true;
}

bool
parse_id_range(const char *text, size_t len, id_range *out)
{
	const char *p = text, *end = text + len;
	unsigned long first, count;
	if (!parse_number(&p, end, ' ', &first) || !parse_number(&p, end, '\n', &count) || p != end)
		return false;
	if (first < ID_RANGE_BASE || (first - ID_RANGE_BASE) % ID_RANGE_SIZE != 0 ||
	    (first - ID_RANGE_BASE) / ID_RANGE_SIZE >= ID_RANGE_SLOTS || count != ID_RANGE_SIZE)
		return false;
	*out = id_range{(unsigned)first, (unsigned)count};
	return true;
}

size_t
format_id_range(const id_range *r, char *buf, size_t size)
{
	int n = snprintf(buf, size, "%u %u\n", r->first, r->count);
	return n < 0 || (size_t)n >= size ? 0 : (size_t)n;
}

bool
id_in_range(const id_range *r, unsigned host_id)
{
	return host_id >= r->first && host_id - r->first < r->count;
}

static bool
roots_alone(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

bool
read_id_range(int root_fd, id_range *out, const char **why)
{
	int dir = openat(root_fd, ".korvane", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir < 0) {
		*why = "missing";
		return false;
	}
	bool trusted = roots_alone(dir);
	int fd =
	    trusted ? openat(dir, "id-range", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
	close(dir);
	if (!trusted) {
		*why = "not root's alone";
		return false;
	}
	if (fd < 0) {
		*why = errno == ELOOP ? "not root's alone" : "missing";
		return false;
	}
	struct stat st;
	char text[64];
	ssize_t n = -1;
	if (roots_alone(fd) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		n = read(fd, text, sizeof text);
	else
		*why = "not root's alone";
	close(fd);
	if (n < 0)
		return false;
	if (!parse_id_range(text, (size_t)n, out)) {
		*why = "not a range";
		return false;
	}
	return true;
}
