// app-launcher-convert WATCHED-DIRECTORY/ENTRY-NAME
//
// The launcher converter of a guest image, installed as
// IMAGE/.korvane/app-launcher-convert: places a host copy of the guest's
// desktop launcher IMAGE/WATCHED-DIRECTORY/ENTRY-NAME in
// /usr/share/applications/ENTRY-NAME. The copy runs the guest's program
// through the image's guest-exec, points its icon into the image and
// carries the key X-Korvane-Guest-Image naming the image. The relay daemon
// starts it as root for names that a guest user may choose, so it reads
// only inside the image, only regular files of a sane size, and never
// replaces a host launcher that lacks the key or names another image.
#include "launcher_marker.h"
#include "open_in_image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define SELF_IN_IMAGE "/.korvane/app-launcher-convert"
#define GUEST_EXEC_IN_IMAGE "/.korvane/guest-exec"
#define MENU_DIR "/usr/share/applications"
#define SUFFIX ".desktop"
// Far beyond any launcher a package ships, translations and all.
#define LAUNCHER_MAX 524288 // bytes: 512 KiB

// Where a bare command name is looked up in the guest: the search path of
// the image's guest-exec, which runs the Exec line.
static const char *const guest_search_path[] = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin",
};

static char image_root[4096]; // no slash at the end
static size_t image_root_len;
static const char *image_name;
static int root_fd = -1;
static const char *entry; // the entry name, for messages

static char launcher[LAUNCHER_MAX + 1];
static size_t launcher_len;
static char converted[HOST_LAUNCHER_MAX];
static size_t converted_len;

[[noreturn]] static void
usage(FILE *to, int status)
{
	fprintf(to, "usage: app-launcher-convert watched-directory/entry-name\n");
	exit(status);
}

// ---- The image ----

// The image root is where this program lies, never what a caller says:
// IMAGE/.korvane/app-launcher-convert.
static void
find_image_root(void)
{
	ssize_t n = readlink("/proc/self/exe", image_root, sizeof image_root - 1);
	if (n < 0)
		err(1, "/proc/self/exe");
	if ((size_t)n >= sizeof image_root - 1)
		errx(1, "/proc/self/exe: path too long");
	image_root[n] = 0;
	size_t self_len = strlen(SELF_IN_IMAGE);
	if ((size_t)n <= self_len || strcmp(image_root + n - self_len, SELF_IN_IMAGE) != 0 ||
	    image_root[0] != '/')
		errx(1, "%s: not IMAGE-ROOT%s", image_root, SELF_IN_IMAGE);
	image_root_len = (size_t)n - self_len;
	image_root[image_root_len] = 0;
	for (size_t i = 0; i < image_root_len; i++)
		if ((unsigned char)image_root[i] < 0x20 || image_root[i] == 0x7f)
			errx(1, "the image root holds a control character");
	image_name = strrchr(image_root, '/') + 1;
	if (*image_name == 0)
		errx(1, "the image root is /");
	root_fd = open(image_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		err(1, "%s", image_root);
}

// The host path of a regular file of the guest, all links resolved inside
// the image; false when there is none.
static bool
resolve_in_image(const char *guest_path, char *host, size_t size)
{
	int fd = open_in_image(root_fd, guest_path, O_PATH);
	if (fd < 0)
		return false;
	struct stat st;
	char proc[64];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	ssize_t n =
	    fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? readlink(proc, host, size - 1) : -1;
	close(fd);
	if (n < 0 || (size_t)n >= size - 1)
		return false;
	host[n] = 0;
	// A mount inside the image could still show something else.
	return strncmp(host, image_root, image_root_len) == 0 && host[image_root_len] == '/';
}

// Whether a relative path holds a "." or ".." component.
static bool
has_dot_component(const char *path)
{
	for (const char *c = path; *c != 0; c += strcspn(c, "/"), c += *c == '/') {
		size_t n = strcspn(c, "/");
		if ((n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
			return true;
	}
	return false;
}

// The host path of a guest path that the image lacks, which the host's
// reader must not find either. What the image has of it is resolved
// there, links and ".." included, and the rest that it lacks goes beneath
// that: all of it when it is plain names, else only its first name, where
// the guest's own lookup stops too. False when the image has something
// there that is no regular file (a FIFO would hold a reader up), or a
// link or a file that is no folder stands at that first name: the host's
// reader would go on through it.
static bool
missing_in_image(const char *guest_path, char *host, size_t size)
{
	char dir[4096];
	if (snprintf(dir, sizeof dir, "%s", guest_path) >= (int)sizeof dir || dir[0] != '/')
		return false;
	int fd = open_in_image(root_fd, guest_path, O_PATH);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	const char *rest = "";
	// The deepest folder of the path that the image has.
	for (char *slash; fd < 0 && (slash = strrchr(dir, '/')) != nullptr;) {
		*slash = 0;
		fd = open_in_image(root_fd, dir[0] ? dir : "/", O_PATH | O_DIRECTORY);
		rest = guest_path + (slash - dir) + 1;
	}
	if (fd < 0)
		return false;
	char first[256], proc[64];
	size_t first_len = strcspn(rest, "/");
	struct stat st;
	snprintf(first, sizeof first, "%.*s", (int)first_len, rest);
	bool lacks = first_len > 0 && first_len < sizeof first &&
	             fstatat(fd, first, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	ssize_t n = lacks ? readlink(proc, host, size - 1) : -1;
	close(fd);
	if (n < 0 || (size_t)n >= size - 1)
		return false;
	host[n] = 0;
	if (strncmp(host, image_root, image_root_len) != 0 ||
	    (host[image_root_len] != '/' && host[image_root_len] != 0))
		return false;
	const char *tail = has_dot_component(rest) ? first : rest;
	return snprintf(host + n, size - (size_t)n, "/%s", tail) < (int)(size - (size_t)n);
}

// ---- The guest's launcher ----

static void
read_launcher(const char *guest_path)
{
	// Non-blocking, so that a FIFO cannot hold the converter (and with it
	// the daemon) until someone writes to it.
	int fd = open_in_image(root_fd, guest_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		err(1, "%s", guest_path);
	struct stat st;
	if (fstat(fd, &st) != 0)
		err(1, "%s", guest_path);
	if (!S_ISREG(st.st_mode))
		errx(1, "%s: not a regular file", guest_path);
	// The host copy is readable by every user: so must the guest's be.
	if ((st.st_mode & S_IROTH) == 0)
		errx(1, "%s: not readable by every user", guest_path);
	if (st.st_size > LAUNCHER_MAX)
		errx(1, "%s: larger than %d bytes", guest_path, LAUNCHER_MAX);
	ssize_t n;
	// One byte more than allowed: a file that grew meanwhile shows it.
	while (launcher_len <= LAUNCHER_MAX &&
	       (n = read(fd, launcher + launcher_len, sizeof launcher - launcher_len)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "%s", guest_path);
		launcher_len += (size_t)n;
	}
	if (launcher_len > LAUNCHER_MAX)
		errx(1, "%s: larger than %d bytes", guest_path, LAUNCHER_MAX);
	close(fd);
}

// ---- The host copy, built in a fixed buffer ----

static void
put(const char *text, size_t len)
{
	if (len > sizeof converted - converted_len)
		errx(1, "%s: larger than %d bytes once converted", entry, HOST_LAUNCHER_MAX);
	memcpy(converted + converted_len, text, len);
	converted_len += len;
}

static void
puts_(const char *text)
{
	put(text, strlen(text));
}

static bool
is_control(char c)
{
	return (unsigned char)c < 0x20 || c == 0x7f;
}

// A value as the guest wrote it, escapes and all. Tab and carriage return
// have escapes of their own; no other control character has one.
static void
put_raw_value(const char *v, size_t len, int line)
{
	for (size_t i = 0; i < len; i++) {
		if (v[i] == '\t')
			puts_("\\t");
		else if (v[i] == '\r')
			puts_("\\r");
		else if (is_control(v[i]))
			errx(1, "%s: line %d: a control character in a value", entry, line);
		else
			put(v + i, 1);
	}
}

// Plain text (a host path) written as a string value.
static void
put_text_value(const char *text, int line)
{
	for (const char *p = text; *p; p++) {
		if (*p == '\\')
			puts_("\\\\");
		else if (*p == '\n')
			puts_("\\n");
		else if (p == text && *p == ' ')
			puts_("\\s");
		else
			put_raw_value(p, 1, line);
	}
}

// The text of a string value: its escapes undone.
static void
unescape(const char *v, size_t len, char *text, size_t size, int line)
{
	size_t n = 0;
	for (size_t i = 0; i < len; i++) {
		char c = v[i];
		if (c == '\\' && i + 1 < len) {
			const char *from = "sntr\\", *to = " \n\t\r\\";
			const char *at = strchr(from, v[i + 1]);
			if (at != nullptr) {
				c = to[at - from];
				i++;
			}
		}
		if (n + 1 >= size)
			errx(1, "%s: line %d: value too long", entry, line);
		text[n++] = c;
	}
	text[n] = 0;
}

// The image's guest-exec as the first word of an Exec value: quoted where
// the image root holds a character that the Exec syntax reserves, then
// escaped as a string value, with a percent sign doubled.
static void
put_guest_exec(int line)
{
	char path[4096 + sizeof GUEST_EXEC_IN_IMAGE];
	snprintf(path, sizeof path, "%s%s", image_root, GUEST_EXEC_IN_IMAGE);
	bool plain = strspn(path, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
	                          "0123456789/._+,:@=-") == strlen(path);
	if (!plain)
		puts_("\"");
	for (const char *p = path; *p; p++) {
		if (!plain && strchr("\"`$\\", *p) != nullptr)
			puts_("\\\\"); // the Exec escape, itself escaped
		if (*p == '\\')
			puts_("\\\\");
		else if (*p == '%')
			puts_("%%");
		else
			put_raw_value(p, 1, line);
	}
	puts_(plain ? " " : "\" ");
}

// TryExec names the guest's program: the host copy names its file in the
// image, links resolved there, so that the host's menu hides the launcher
// exactly when the guest's would be hidden. A program found nowhere gets a
// path that does not exist either.
static void
put_try_exec(const char *v, size_t len, int line)
{
	char program[4096], guest[4096 + 256], host[4096];
	unescape(v, len, program, sizeof program, line);
	bool found = false;
	if (program[0] == '/') {
		found = resolve_in_image(program, host, sizeof host);
		snprintf(guest, sizeof guest, "%s", program);
	} else if (strchr(program, '/') == nullptr && program[0] != 0 &&
	           strcmp(program, ".") != 0 && strcmp(program, "..") != 0) {
		for (const char *dir : guest_search_path) {
			snprintf(guest, sizeof guest, "%s/%s", dir, program);
			if ((found = resolve_in_image(guest, host, sizeof host)))
				break;
		}
		if (!found)
			snprintf(guest, sizeof guest, "/usr/bin/%s", program);
	} else {
		errx(1, "%s: line %d: TryExec is neither an absolute path nor a name", entry, line);
	}
	if (!found && !missing_in_image(guest, host, sizeof host))
		errx(1,
		     "%s: line %d: TryExec leads to something in the image that is no regular file",
		     entry, line);
	put_text_value(host, line);
}

static bool
has_suffix(const char *s, const char *suffix)
{
	size_t n = strlen(s), m = strlen(suffix);
	return n >= m && strcmp(s + n - m, suffix) == 0;
}

static bool
icon_has_extension(const char *name)
{
	return has_suffix(name, ".png") || has_suffix(name, ".svg") || has_suffix(name, ".xpm");
}

// An icon file of the name in one folder of the image.
static bool
find_icon_in(const char *dir, const char *name, char *host, size_t size)
{
	static const char *const extensions[] = {".png", ".svg", ".xpm"};
	char guest[4096];
	if (icon_has_extension(name)) {
		snprintf(guest, sizeof guest, "%s/%s", dir, name);
		return resolve_in_image(guest, host, size);
	}
	for (const char *ext : extensions) {
		snprintf(guest, sizeof guest, "%s/%s%s", dir, name, ext);
		if (resolve_in_image(guest, host, size))
			return true;
	}
	return false;
}

#define HICOLOR "/usr/share/icons/hicolor"

// The N of a folder name "NxN", or 0.
static int
square_size(const char *name)
{
	char *end;
	long w = strtol(name, &end, 10);
	if (end == name || *end != 'x' || w <= 0 || w > 4096 || !isdigit((unsigned char)name[0]))
		return 0;
	const char *h = end + 1;
	return strtol(h, &end, 10) == w && *end == 0 && isdigit((unsigned char)h[0]) ? (int)w : 0;
}

// The hicolor theme's sizes ("48x48") in the image, largest first.
static int
hicolor_sizes(int *sizes, int max)
{
	int fd = open_in_image(root_fd, HICOLOR, O_RDONLY | O_DIRECTORY);
	DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
	if (dir == nullptr) {
		if (fd >= 0)
			close(fd);
		return 0;
	}
	int n = 0;
	for (struct dirent *d; n < max && (d = readdir(dir)) != nullptr;) {
		int size = square_size(d->d_name);
		if (size > 0)
			sizes[n++] = size;
	}
	closedir(dir);
	std::sort(sizes, sizes + n, [](int a, int b) { return a > b; });
	return n;
}

// An icon name as the image's menu would find it: the hicolor theme,
// scalable first and then the largest size, then the pixmaps folder.
static bool
find_named_icon(const char *name, char *host, size_t size)
{
	if (find_icon_in(HICOLOR "/scalable/apps", name, host, size))
		return true;
	int sizes[64];
	int n = hicolor_sizes(sizes, 64);
	for (int i = 0; i < n; i++) {
		char dir[128];
		snprintf(dir, sizeof dir, HICOLOR "/%dx%d/apps", sizes[i], sizes[i]);
		if (find_icon_in(dir, name, host, size))
			return true;
	}
	return find_icon_in("/usr/share/pixmaps", name, host, size);
}

// An absolute guest path points into the image; a name found in the
// image's icon folders becomes the absolute host path of that file. A
// name found nowhere stays a name, for the host's icon theme.
static void
put_icon(const char *v, size_t len, int line)
{
	char icon[4096], host[4096];
	unescape(v, len, icon, sizeof icon, line);
	bool found;
	if (icon[0] == '/') {
		if (!resolve_in_image(icon, host, sizeof host) &&
		    !missing_in_image(icon, host, sizeof host))
			errx(1,
			     "%s: line %d: Icon leads to something in the image that is no regular "
			     "file",
			     entry, line);
		found = true;
	} else if (strchr(icon, '/') != nullptr || strcmp(icon, ".") == 0 ||
	           strcmp(icon, "..") == 0) {
		// A theme would look such a name up as a path below its folders.
		errx(1, "%s: line %d: an Icon that is neither an absolute path nor a name", entry,
		     line);
	} else {
		found = icon[0] != 0 && find_named_icon(icon, host, sizeof host);
	}
	if (found)
		put_text_value(host, line);
	else
		put_raw_value(v, len, line);
}

// ---- The conversion, a line at a time ----

struct entry_keys {
	bool type, name, exec, application;
};

static bool
valid_key(const char *k, size_t len)
{
	size_t i = 0;
	while (i < len && (isalnum((unsigned char)k[i]) || k[i] == '-'))
		i++;
	if (i == 0)
		return false;
	if (i == len)
		return true;
	// A locale: Name[de_DE@euro].
	if (k[i] != '[' || k[len - 1] != ']' || len - i < 3)
		return false;
	for (i++; i < len - 1; i++)
		if (k[i] == '[' || k[i] == ']' || is_control(k[i]) || k[i] == ' ')
			return false;
	return true;
}

static bool
key_is(const char *k, size_t len, const char *name)
{
	return strlen(name) == len && strncmp(k, name, len) == 0;
}

static bool
key_is_localized(const char *k, size_t len, const char *name)
{
	size_t n = strlen(name);
	return key_is(k, len, name) || (len > n && strncmp(k, name, n) == 0 && k[n] == '[');
}

static const char *
skip_blanks(const char *p, const char *end)
{
	while (p < end && (*p == ' ' || *p == '\t'))
		p++;
	return p;
}

// A command of the guest's: run through the image's guest-exec.
static void
put_command(const char *v, size_t vlen, int line)
{
	if (vlen == 0)
		errx(1, "%s: line %d: an empty Exec", entry, line);
	put_guest_exec(line);
	put_raw_value(v, vlen, line);
}

// A key line of a group of the guest's own: copied as it is, but a
// command in any group, and under any locale, runs through guest-exec,
// and the guest cannot mark a launcher for an image in any group either.
static void
put_other_key(const char *k, size_t klen, const char *v, size_t vlen, int line)
{
	if (key_is_localized(k, klen, GUEST_IMAGE_KEY))
		return;
	put(k, klen);
	puts_("=");
	if (key_is_localized(k, klen, "Exec"))
		put_command(v, vlen, line);
	else
		put_raw_value(v, vlen, line);
	puts_("\n");
}

// One key line of a group that starts a program: [Desktop Entry] or a
// [Desktop Action ...].
static void
convert_key(const char *k, size_t klen, const char *v, size_t vlen, int line, bool main_group,
            entry_keys *seen)
{
	// The guest cannot mark a launcher as made for another image, nor
	// have the host's session bus start a service of the host's own in
	// place of the guest's program.
	if (key_is_localized(k, klen, GUEST_IMAGE_KEY) ||
	    (main_group && key_is(k, klen, "DBusActivatable")))
		return;
	put(k, klen);
	puts_("=");
	if (key_is_localized(k, klen, "Exec")) {
		put_command(v, vlen, line);
	} else if (key_is_localized(k, klen, "TryExec")) {
		put_try_exec(v, vlen, line);
	} else if (key_is_localized(k, klen, "Icon")) {
		put_icon(v, vlen, line);
	} else {
		put_raw_value(v, vlen, line);
	}
	puts_("\n");
	if (main_group) {
		seen->type |= key_is(k, klen, "Type");
		seen->name |= key_is(k, klen, "Name");
		seen->exec |= key_is(k, klen, "Exec");
		seen->application |=
		    key_is(k, klen, "Type") && vlen == 11 && strncmp(v, "Application", 11) == 0;
	}
}

static void
convert(void)
{
	enum { BEFORE, MAIN, ACTION, OTHER } group = BEFORE;
	entry_keys seen = {};
	const char *p = launcher, *end = launcher + launcher_len;
	for (int line = 1; p < end; line++) {
		const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
		if (eol == nullptr)
			eol = end;
		const char *next = eol < end ? eol + 1 : end;
		// A CRLF ends a line as a line feed does. A carriage return
		// alone ends one for some readers and not for others.
		if (eol < end && eol > p && eol[-1] == '\r')
			eol--;
		if (memchr(p, '\r', (size_t)(eol - p)) != nullptr)
			errx(1, "%s: line %d: a carriage return that is not part of a line end",
			     entry, line);
		if (p == eol || *p == '#') {
			for (const char *c = p; c < eol; c++)
				if (is_control(*c) && *c != '\t')
					errx(1, "%s: line %d: a control character in a comment",
					     entry, line);
			put(p, (size_t)(eol - p));
			puts_("\n");
		} else if (*p == '[') {
			size_t len = (size_t)(eol - p);
			for (const char *c = p; c < eol; c++)
				if (is_control(*c))
					errx(1, "%s: line %d: a control character in a group name",
					     entry, line);
			if (len < 3 || eol[-1] != ']' || memchr(p + 1, '[', len - 2) != nullptr ||
			    memchr(p + 1, ']', len - 2) != nullptr)
				errx(1, "%s: line %d: a malformed group header", entry, line);
			bool is_main = len == 15 && strncmp(p, "[Desktop Entry]", 15) == 0;
			if (group == BEFORE && !is_main)
				errx(1, "%s: the first group is not [Desktop Entry]", entry);
			group = is_main                                   ? MAIN
			        : strncmp(p, "[Desktop Action ", 16) == 0 ? ACTION
			                                                  : OTHER;
			put(p, len);
			puts_("\n");
			if (is_main) {
				puts_(GUEST_IMAGE_KEY "=");
				put_text_value(image_name, line);
				puts_("\n");
			}
		} else {
			const char *eq =
			    static_cast<const char *>(memchr(p, '=', (size_t)(eol - p)));
			const char *kend = eq;
			while (kend != nullptr && kend > p && (kend[-1] == ' ' || kend[-1] == '\t'))
				kend--;
			if (eq == nullptr || !valid_key(p, (size_t)(kend - p)))
				errx(1, "%s: line %d: neither a group, a key nor a comment", entry,
				     line);
			if (group == BEFORE)
				errx(1, "%s: line %d: a key before [Desktop Entry]", entry, line);
			const char *v = skip_blanks(eq + 1, eol);
			if (group == OTHER) {
				put_other_key(p, (size_t)(kend - p), v, (size_t)(eol - v), line);
			} else {
				convert_key(p, (size_t)(kend - p), v, (size_t)(eol - v), line,
				            group == MAIN, &seen);
			}
		}
		p = next;
	}
	if (group == BEFORE)
		errx(1, "%s: no [Desktop Entry] group", entry);
	if (!seen.type)
		errx(1, "%s: no Type key", entry);
	if (!seen.name)
		errx(1, "%s: no Name key", entry);
	if (seen.application && !seen.exec)
		errx(1, "%s: an application without an Exec key", entry);
}

// ---- Placing the host copy ----

// Written under a temporary name and renamed over the old copy, so that
// the menu never reads half a launcher; never over a file that is not a
// launcher made for a guest, and over none at all where there was none
// and one appeared meanwhile.
static void
place(const char *name)
{
	int menu = open(MENU_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (menu < 0)
		err(1, "%s", MENU_DIR);
	host_launcher_t before = host_launcher_kind(menu, name, image_name);
	if (before == HOST_LAUNCHER_FOREIGN)
		errx(1, "%s/%s: not a launcher made for a guest (no %s key): left alone", MENU_DIR,
		     name, GUEST_IMAGE_KEY);
	if (before == HOST_LAUNCHER_OTHER_IMAGE)
		errx(1, "%s/%s: a launcher made for another guest image: left alone", MENU_DIR,
		     name);

	char tmp[] = MENU_DIR "/.app-launcher-convert.XXXXXX";
	int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0)
		err(1, "%s", tmp);
	const char *tmp_name = tmp + strlen(MENU_DIR) + 1;
	size_t off = 0;
	bool ok = fchmod(fd, 0644) == 0;
	while (ok && off < converted_len) {
		ssize_t n = write(fd, converted + off, converted_len - off);
		if (n < 0 && errno == EINTR)
			continue;
		ok = n > 0;
		off += n > 0 ? (size_t)n : 0;
	}
	ok = ok && fsync(fd) == 0;
	ok = close(fd) == 0 && ok;
	unsigned flags = before == HOST_LAUNCHER_MISSING ? RENAME_NOREPLACE : 0;
	if (!ok || renameat2(menu, tmp_name, menu, name, flags) != 0) {
		int saved = errno;
		unlinkat(menu, tmp_name, 0);
		errno = saved;
		if (saved == EEXIST)
			errx(1, "%s/%s: appeared meanwhile: left alone", MENU_DIR, name);
		err(1, "%s/%s", MENU_DIR, name);
	}
	close(menu);
}

// The entry name: what follows the last slash. Only a launcher's name is
// taken, and none that could not be one file name of the host's menu.
static const char *
entry_name(const char *arg)
{
	const char *slash = strrchr(arg, '/');
	const char *name = slash ? slash + 1 : arg;
	for (const char *c = name; *c; c++)
		if (is_control(*c))
			errx(1, "an entry name with a control character");
	if (!has_suffix(name, SUFFIX) || strlen(name) == strlen(SUFFIX))
		errx(1, "%s: not a launcher name (NAME" SUFFIX ")", name);
	return name;
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(stdout, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0)
		return printf("app-launcher-convert %s\n", KORVANE_VERSION), 0;
	if (argc != 2 || argv[1][0] == 0)
		usage(stderr, 2);
	const char *arg = argv[1];
	entry = entry_name(arg);
	find_image_root();
	read_launcher(arg);
	convert();
	// The menu's MIME cache is refreshed once for a burst of launchers, by
	// the host's korvane-menu-refresh.path, not here for each one.
	place(entry);
	return 0;
}
