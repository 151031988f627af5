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

bool
lowest_free_range(const id_range *taken, size_t n, id_range *out)
{
	for (unsigned slot = 0; slot < ID_RANGE_SLOTS; slot++) {
		id_range r = id_range_of_slot(slot);
		bool used = false;
		for (size_t i = 0; i < n && !used; i++)
			used = taken[i].first < r.first + r.count &&
			       r.first < taken[i].first + taken[i].count;
		if (!used) {
			*out = r;
			return true;
		}
	}
	return false;
}

id_shift_t
id_shift_of(const id_range *r, unsigned id, unsigned *to)
{
	*to = id;
	if (id_in_range(r, id))
		return ID_KEEP;
	if (id >= r->count)
		return ID_FOREIGN;
	*to = r->first + id;
	return ID_SHIFT;
}

// The attribute's layout: a little-endian word of revision and flags, then
// pairs of permitted and inheritable words, then, in revision 3, the
// root's user ID.
enum {
	CAP_REVISION_MASK = 0xff000000,
	CAP_REVISION_1 = 0x01000000,
	CAP_REVISION_2 = 0x02000000,
	CAP_REVISION_3 = 0x03000000,
	CAP_V1_SIZE = 12,
	CAP_V2_SIZE = 20,
};

static unsigned
le32(const unsigned char *p)
{
	return (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24;
}

static void
put_le32(unsigned char *p, unsigned v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

bool
capability_for_range(const unsigned char *in, size_t len, const id_range *r,
                     unsigned char out[VFS_CAP_V3_SIZE])
{
	if (len < 4)
		return false;
	unsigned magic = le32(in), revision = magic & CAP_REVISION_MASK;
	unsigned root = 0;
	if (revision == CAP_REVISION_3 && len == VFS_CAP_V3_SIZE)
		root = le32(in + CAP_V2_SIZE);
	else if (!(revision == CAP_REVISION_2 && len == CAP_V2_SIZE) &&
	         !(revision == CAP_REVISION_1 && len == CAP_V1_SIZE))
		return false;
	unsigned to;
	if (id_shift_of(r, root, &to) == ID_FOREIGN)
		return false;
	memset(out, 0, VFS_CAP_V3_SIZE);
	memcpy(out, in, len < (size_t)CAP_V2_SIZE ? len : (size_t)CAP_V2_SIZE);
	put_le32(out, CAP_REVISION_3 | (magic & ~CAP_REVISION_MASK));
	put_le32(out + CAP_V2_SIZE, to);
	return true;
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
