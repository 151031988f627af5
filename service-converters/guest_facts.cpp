#include "guest_facts.h"

#include "check.h"
#include "definitions.h"
#include "guest_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct image {
	const char *root, *guest_path;
	int root_fd;
	// The guest's /etc/passwd and /etc/group, read once when first asked.
	char passwd[GUEST_FILE_MAX + 1], group[GUEST_FILE_MAX + 1];
	bool passwd_read, group_read;
};
image the_image;

// A small guest text file, read beneath the image; empty when it is not
// there or not a regular file.
void
load_guest_text(int root_fd, const char *path, char *text, size_t size)
{
	text[0] = '\0';
	int fd = open_in_image(root_fd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		return;
	struct stat st;
	size_t len = 0;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		for (;;) {
			ssize_t n = read(fd, text + len, size - 1 - len);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			len += (size_t)n;
		}
	}
	close(fd);
	text[len] = '\0';
}

// Field i (from 0) of a colon-separated line, into out; false when the
// line has fewer fields or the field does not fit.
bool
field(const char *line, size_t len, int i, char *out, size_t size)
{
	const char *p = line, *end = line + len;
	for (; i > 0; i--) {
		const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(end - p)));
		if (colon == nullptr)
			return false;
		p = colon + 1;
	}
	const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(end - p)));
	size_t n = (size_t)((colon != nullptr ? colon : end) - p);
	if (n >= size)
		return false;
	memcpy(out, p, n);
	out[n] = '\0';
	return true;
}

bool
parse_id(const char *s, unsigned *id)
{
	if (*s < '0' || *s > '9')
		return false;
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	if (*end != '\0' || errno != 0 || v >= 0xffffffffUL)
		return false;
	*id = (unsigned)v;
	return true;
}

// Calls found for each line of text whose first field is name or whose
// field id_field is the number name; stops at the first that returns true.
template <typename F>
bool
find_entry(const char *text, const char *name, int id_field, F found)
{
	unsigned wanted = 0;
	bool by_number = parse_id(name, &wanted);
	for (const char *p = text; *p != '\0';) {
		size_t len = strcspn(p, "\n");
		char first[64], id[16];
		unsigned n;
		if (field(p, len, 0, first, sizeof first) &&
		    field(p, len, id_field, id, sizeof id) && parse_id(id, &n) &&
		    (by_number ? n == wanted : strcmp(first, name) == 0) && found(p, len))
			return true;
		p += len + (p[len] == '\n');
	}
	return false;
}

// A guest file of the image, read the first time it is asked for.
template <size_t N>
const char *
read_once(const char *path, char (&text)[N], bool *read)
{
	if (!*read)
		load_guest_text(the_image.root_fd, path, text, N);
	*read = true;
	return text;
}

const char *
passwd_text()
{
	return read_once("/etc/passwd", the_image.passwd, &the_image.passwd_read);
}

const char *
group_text()
{
	return read_once("/etc/group", the_image.group, &the_image.group_read);
}

bool
image_user(void *, const char *name, guest_user *u)
{
	return find_entry(passwd_text(), name, 2, [u](const char *line, size_t len) {
		char uid[16], gid[16];
		return field(line, len, 0, u->name, sizeof u->name) &&
		       field(line, len, 2, uid, sizeof uid) && parse_id(uid, &u->uid) &&
		       field(line, len, 3, gid, sizeof gid) && parse_id(gid, &u->gid) &&
		       field(line, len, 5, u->home, sizeof u->home) &&
		       field(line, len, 6, u->shell, sizeof u->shell);
	});
}

bool
image_group(void *, const char *name, unsigned *gid)
{
	return find_entry(group_text(), name, 2, [gid](const char *line, size_t len) {
		char id[16];
		return field(line, len, 2, id, sizeof id) && parse_id(id, gid);
	});
}

bool
is_member(const char *members, const char *user)
{
	size_t n = strlen(user);
	for (const char *p = members; *p != '\0';) {
		size_t len = strcspn(p, ",");
		if (len == n && memcmp(p, user, n) == 0)
			return true;
		p += len + (p[len] == ',');
	}
	return false;
}

int
image_member_groups(void *, const char *user, unsigned *gids, int max)
{
	int count = 0;
	for (const char *p = group_text(); *p != '\0';) {
		size_t len = strcspn(p, "\n");
		char id[16], members[4096];
		unsigned gid;
		if (field(p, len, 2, id, sizeof id) && parse_id(id, &gid) &&
		    field(p, len, 3, members, sizeof members) && is_member(members, user)) {
			if (count == max)
				return -1;
			gids[count++] = gid;
		}
		p += len + (p[len] == '\n');
	}
	return count;
}

// The guest path of an open file of the image, from the kernel's name for
// it; false when it is not beneath the root.
bool
guest_path_of(int fd, char *out, size_t size)
{
	char link[64], host[PATH_MAX];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, host, sizeof host - 1);
	if (n < 0)
		return false;
	host[n] = '\0';
	size_t root_len = strlen(the_image.root) - 1;
	if (strncmp(host, the_image.root, root_len) != 0 ||
	    (host[root_len] != '/' && host[root_len] != '\0'))
		return false;
	const char *rest = host[root_len] == '\0' ? "/" : host + root_len;
	return (size_t)snprintf(out, size, "%s", rest) < size;
}

// Resolves the path component by component beneath the image: what exists
// is resolved by the kernel as the guest's would (links and ".." kept in
// the image); from the first component that does not exist on, the rest
// is taken as written, ".." going one component back.
bool
image_resolve_path(void *, const char *path, char *out, size_t size)
{
	check(path[0] == '/');
	char done[PATH_MAX] = "/", attempt[PATH_MAX];
	bool missing = false;
	for (const char *p = path; *p != '\0';) {
		while (*p == '/')
			p++;
		size_t len = strcspn(p, "/");
		if (len == 0)
			break;
		const char *sep = strcmp(done, "/") == 0 ? "" : "/";
		if ((size_t)snprintf(attempt, sizeof attempt, "%s%s%.*s", done, sep, (int)len, p) >=
		    sizeof attempt)
			return false;
		if (missing && len == 2 && memcmp(p, "..", 2) == 0) {
			char *slash = strrchr(done, '/');
			slash[slash == done ? 1 : 0] = '\0';
		} else if (missing) {
			if (len == 1 && p[0] == '.') {
				p += len;
				continue;
			}
			memcpy(done, attempt, strlen(attempt) + 1);
		} else {
			int fd = open_in_image(the_image.root_fd, attempt, O_PATH);
			if (fd >= 0) {
				bool ok = guest_path_of(fd, done, sizeof done);
				close(fd);
				if (!ok)
					return false;
			} else if (errno == ENOENT) {
				// A link whose target is missing would be followed by
				// the host to wherever it points.
				int link =
				    open_in_image(the_image.root_fd, attempt, O_PATH | O_NOFOLLOW);
				if (link >= 0) {
					close(link);
					return false;
				}
				missing = true;
				memcpy(done, attempt, strlen(attempt) + 1);
			} else {
				return false;
			}
		}
		p += len;
	}
	return (size_t)snprintf(out, size, "%s", done) < size;
}

// An instance (NAME@INSTANCE.service) is the image's own when its template
// (NAME@.service) is, and the host has no unit of the instance's name.
bool
image_own_unit(void *, const char *unit)
{
	char guest[PATH_MAX];
	const char *at = strchr(unit, '@');
	if (at != nullptr)
		snprintf(guest, sizeof guest, "/lib/systemd/system/%.*s%s", (int)(at + 1 - unit),
		         unit, strrchr(unit, '.'));
	else
		snprintf(guest, sizeof guest, "/lib/systemd/system/%s", unit);
	int fd = open_in_image(the_image.root_fd, guest, O_PATH);
	struct stat st;
	bool guest_has = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	if (fd >= 0)
		close(fd);
	if (!guest_has)
		return false;
	static const char *const host_dirs[] = {"/etc/systemd/system", "/run/systemd/system",
	                                        "/lib/systemd/system", "/usr/lib/systemd/system"};
	const char *file = guest + strlen("/lib/systemd/system/");
	return std::all_of(std::begin(host_dirs), std::end(host_dirs),
	                   [unit, file](const char *dir) {
		                   return absent_or_made_for_guest(dir, unit) &&
		                          absent_or_made_for_guest(dir, file);
	                   });
}

void
image_note(void *, int line, const char *key, const char *why)
{
	fprintf(stderr, "%s: guest %s: line %d: %s: %s; left out\n", program_invocation_short_name,
	        the_image.guest_path, line, key, why);
}

} // namespace

void
image_facts(guest_facts *facts, const char *root, const char *guest_path)
{
	the_image.root = root;
	the_image.guest_path = guest_path;
	the_image.root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (the_image.root_fd < 0)
		err(1, "%s", root);
	*facts = {nullptr,        image_resolve_path, image_user, image_group, image_member_groups,
	          image_own_unit, image_note};
}
