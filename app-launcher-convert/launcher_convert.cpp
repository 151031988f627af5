#include "launcher_convert.h"

#include "guest_search_path.h"
#include "launcher_marker.h"
#include "open_in_image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define GUEST_EXEC_IN_IMAGE "/.korvane/guest-exec"
#define HICOLOR "/usr/share/icons/hicolor"

// ---- The key table ----

enum key_kind {
	TEXT,        // copied as it is
	COMMAND,     // behind the image's guest-exec
	PROGRAM,     // the guest program's file in the image
	ICON,        // the image's file, or a name for the host's theme
	WORKING_DIR, // the image's folder
	LINK,        // a web address as it is, a file's the image's file
	DROPPED,     // left out without a word
};

struct key_rule {
	const char *key;
	key_kind kind;
	bool localized; // Key[locale] is a translation of it
	bool in_action; // a [Desktop Action ...] group holds it too
};

// The keys of a launcher that reach the host's copy, and what becomes of
// each. Every other key is left out: an X- key of the desktops' own
// without a word (the image's mark is the converter's alone), any other
// with a line that says so.
static const key_rule key_rules[] = {
    {"Type", TEXT, false, false},
    {"Version", TEXT, false, false},
    {"Name", TEXT, true, true},
    {"GenericName", TEXT, true, false},
    {"NoDisplay", TEXT, false, false},
    {"Comment", TEXT, true, false},
    {"Icon", ICON, true, true},
    {"Hidden", TEXT, false, false},
    {"OnlyShowIn", TEXT, false, false},
    {"NotShowIn", TEXT, false, false},
    // The host's session bus would start a service of the host's own in
    // place of the guest's program.
    {"DBusActivatable", DROPPED, false, false},
    {"TryExec", PROGRAM, false, false},
    {"Exec", COMMAND, false, true},
    {"Path", WORKING_DIR, false, false},
    {"Terminal", TEXT, false, false},
    {"Actions", TEXT, false, false},
    {"MimeType", TEXT, false, false},
    {"Categories", TEXT, false, false},
    {"Implements", TEXT, false, false},
    {"Keywords", TEXT, true, false},
    {"StartupNotify", TEXT, false, false},
    {"StartupWMClass", TEXT, false, false},
    {"URL", LINK, false, false},
    {"PrefersNonDefaultGPU", TEXT, false, false},
    {"SingleMainWindow", TEXT, false, false},
};

// The conversion under way.
struct conv_t {
	const launcher_image *image;
	launcher_out *out;
	refusal *r;
	dropped_fn dropped;
	int line;
	const char *key; // of the key line being read, or null
	size_t key_len;
};

// A refusal at the line being read, named by its key, or by key on a line
// without one.
static bool
fail(conv_t *c, const char *key, size_t key_len, const char *why)
{
	if (c->key != nullptr)
		return refuse(c->r, c->line, c->key, c->key_len, "%s", why);
	return refuse(c->r, c->line, key, key_len, "%s", why);
}

// ---- The image ----

// The host path that the descriptor fd stands for, when it lies in the
// image: a mount inside the image could still show something else.
static bool
host_path_of(const conv_t *c, int fd, char *host, size_t size)
{
	char proc[64];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(proc, host, size - 1);
	if (n < 0 || (size_t)n >= size - 1)
		return false;
	host[n] = 0;
	const launcher_image *i = c->image;
	return strncmp(host, i->root, i->root_len) == 0 &&
	       (host[i->root_len] == '/' || host[i->root_len] == 0);
}

// The host path of a regular file (or with dir, a folder) of the guest,
// all links resolved inside the image; false when there is none.
static bool
resolve_in_image(const conv_t *c, const char *guest_path, char *host, size_t size, bool dir = false)
{
	int fd = open_in_image(c->image->root_fd, guest_path, O_PATH);
	if (fd < 0)
		return false;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
	          host_path_of(c, fd, host, size);
	close(fd);
	return ok;
}

// Whether a relative path holds a "." or ".." component.
static bool
has_dot_component(const char *path)
{
	for (const char *p = path; *p != 0; p += strcspn(p, "/"), p += *p == '/') {
		size_t n = strcspn(p, "/");
		if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
			return true;
	}
	return false;
}

// The host path of a guest path that the image lacks, which the host's
// reader must not find either. What the image has of it is resolved
// there, links and ".." included, and the rest that it lacks goes beneath
// that: all of it when it is plain names, else only its first name, where
// the guest's own lookup stops too. False when the image has something
// there, or a link or a file that is no folder stands at that first name:
// the host's reader would go on through it.
static bool
missing_in_image(const conv_t *c, const char *guest_path, char *host, size_t size)
{
	char dir[4096];
	if (snprintf(dir, sizeof dir, "%s", guest_path) >= (int)sizeof dir || dir[0] != '/')
		return false;
	int fd = open_in_image(c->image->root_fd, guest_path, O_PATH);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	const char *rest = "";
	// The deepest folder of the path that the image has.
	for (char *slash; fd < 0 && (slash = strrchr(dir, '/')) != nullptr;) {
		*slash = 0;
		fd = open_in_image(c->image->root_fd, dir[0] ? dir : "/", O_PATH | O_DIRECTORY);
		rest = guest_path + (slash - dir) + 1;
	}
	if (fd < 0)
		return false;
	char first[256];
	size_t first_len = strcspn(rest, "/");
	struct stat st;
	snprintf(first, sizeof first, "%.*s", (int)first_len, rest);
	bool lacks = first_len > 0 && first_len < sizeof first &&
	             fstatat(fd, first, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
	bool ok = lacks && host_path_of(c, fd, host, size);
	close(fd);
	if (!ok)
		return false;
	size_t n = strlen(host);
	const char *tail = has_dot_component(rest) ? first : rest;
	return snprintf(host + n, size - n, "/%s", tail) < (int)(size - n);
}

// ---- The host copy, built in a fixed buffer ----

static void
put(conv_t *c, const char *text, size_t len)
{
	launcher_out *o = c->out;
	if (o->full || len > o->size - o->len) {
		o->full = true;
		return;
	}
	memcpy(o->buf + o->len, text, len);
	o->len += len;
}

static void
puts_(conv_t *c, const char *text)
{
	put(c, text, strlen(text));
}

static bool
is_control(char ch)
{
	return (unsigned char)ch < 0x20 || ch == 0x7f;
}

// A value as the guest wrote it, escapes and all. Tab and carriage return
// have escapes of their own; no other control character has one.
static bool
put_raw_value(conv_t *c, const char *v, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (v[i] == '\t')
			puts_(c, "\\t");
		else if (v[i] == '\r')
			puts_(c, "\\r");
		else if (is_control(v[i]))
			return fail(c, "", 0, "a control character in a value");
		else
			put(c, v + i, 1);
	}
	return true;
}

// Plain text (a host path) written as a string value.
static bool
put_text_value(conv_t *c, const char *text)
{
	for (const char *p = text; *p; p++) {
		if (*p == '\\')
			puts_(c, "\\\\");
		else if (*p == '\n')
			puts_(c, "\\n");
		else if (p == text && *p == ' ')
			puts_(c, "\\s");
		else if (!put_raw_value(c, p, 1))
			return false;
	}
	return true;
}

// The text of a string value: its escapes undone.
static bool
unescape(conv_t *c, const char *v, size_t len, char *text, size_t size)
{
	size_t n = 0;
	for (size_t i = 0; i < len; i++) {
		char ch = v[i];
		if (ch == '\\' && i + 1 < len) {
			const char *from = "sntr\\", *to = " \n\t\r\\";
			const char *at = strchr(from, v[i + 1]);
			if (at != nullptr) {
				ch = to[at - from];
				i++;
			}
		}
		if (n + 1 >= size)
			return fail(c, "", 0, "a value too long");
		text[n++] = ch;
	}
	text[n] = 0;
	return true;
}

// ---- Commands ----

// The image's guest-exec as the first word of an Exec value: quoted where
// the image root holds a character that the Exec syntax reserves, then
// escaped as a string value, with a percent sign doubled.
static bool
put_guest_exec(conv_t *c)
{
	char path[4096 + sizeof GUEST_EXEC_IN_IMAGE];
	snprintf(path, sizeof path, "%s%s", c->image->root, GUEST_EXEC_IN_IMAGE);
	bool plain = strspn(path, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
	                          "0123456789/._+,:@=-") == strlen(path);
	if (!plain)
		puts_(c, "\"");
	for (const char *p = path; *p; p++) {
		if (!plain && strchr("\"`$\\", *p) != nullptr)
			puts_(c, "\\\\"); // the Exec escape, itself escaped
		if (*p == '\\')
			puts_(c, "\\\\");
		else if (*p == '%')
			puts_(c, "%%");
		else if (!put_raw_value(c, p, 1))
			return false;
	}
	puts_(c, plain ? " " : "\" ");
	return true;
}

// The command of an Exec value, its string escapes undone, read both as
// the desktop entry's Exec quoting and as a shell reads a command line
// (some desktops hand one to sh -c): it must hold one command, whose words
// are arguments of guest-exec either way. Outside quotes none of ; & | < >
// ( ) ` $ or a line end; within double quotes $ and ` only escaped;
// every quote closed.
static bool
check_command(conv_t *c, const char *command)
{
	char quote = 0;
	for (const char *p = command; *p; p++) {
		if (quote == '\'') {
			if (*p == '\'')
				quote = 0;
		} else if (quote == '"') {
			if (*p == '\\' && p[1] != 0)
				p++;
			else if (*p == '"')
				quote = 0;
			else if (*p == '$' || *p == '`')
				return fail(c, "Exec", 4,
				            "a $ or ` within double quotes, not escaped");
		} else if (*p == '\\' && p[1] != 0) {
			p++;
		} else if (*p == '"' || *p == '\'') {
			quote = *p;
		} else if (strchr(";&|<>()`$\n", *p) != nullptr) {
			return fail(c, "Exec", 4,
			            "a character outside quotes that a shell would take for more "
			            "than an argument");
		}
	}
	return quote == 0 || fail(c, "Exec", 4, "a quote that is not closed");
}

// A command of the guest's: run through the image's guest-exec.
static bool
put_command(conv_t *c, const char *v, size_t vlen)
{
	static char command[HOST_LAUNCHER_MAX];
	if (vlen == 0)
		return fail(c, "Exec", 4, "empty");
	return unescape(c, v, vlen, command, sizeof command) && check_command(c, command) &&
	       put_guest_exec(c) && put_raw_value(c, v, vlen);
}

// ---- Paths ----

// TryExec names the guest's program: the host copy names its file in the
// image, links resolved there, so that the host's menu hides the launcher
// exactly when the guest's would be hidden. A program found nowhere gets a
// path that does not exist either.
static bool
put_try_exec(conv_t *c, const char *v, size_t len)
{
	char program[4096], guest[4096 + 256], host[4096];
	if (!unescape(c, v, len, program, sizeof program))
		return false;
	bool found = false;
	if (program[0] == '/') {
		found = resolve_in_image(c, program, host, sizeof host);
		snprintf(guest, sizeof guest, "%s", program);
	} else if (strchr(program, '/') == nullptr && program[0] != 0 &&
	           strcmp(program, ".") != 0 && strcmp(program, "..") != 0) {
		// Looked up as the image's guest-exec, which runs the Exec line,
		// looks it up.
		for (size_t i = 0;
		     !found && guest_search_candidate(i, program, guest, sizeof guest) != 0; i++)
			found = resolve_in_image(c, guest, host, sizeof host);
		if (!found)
			snprintf(guest, sizeof guest, "/usr/bin/%s", program);
	} else {
		return fail(c, "TryExec", 7, "neither an absolute path nor a name");
	}
	if (!found && !missing_in_image(c, guest, host, sizeof host))
		return fail(c, "TryExec", 7,
		            "leads to something in the image that is no regular file");
	return put_text_value(c, host);
}

static bool
has_suffix(const char *s, const char *suffix)
{
	size_t n = strlen(s), m = strlen(suffix);
	return n >= m && strcmp(s + n - m, suffix) == 0;
}

// An icon file of the name in one folder of the image.
static bool
find_icon_in(const conv_t *c, const char *dir, const char *name, char *host, size_t size)
{
	static const char *const extensions[] = {".png", ".svg", ".xpm"};
	char guest[4096];
	if (has_suffix(name, ".png") || has_suffix(name, ".svg") || has_suffix(name, ".xpm")) {
		snprintf(guest, sizeof guest, "%s/%s", dir, name);
		return resolve_in_image(c, guest, host, size);
	}
	for (const char *ext : extensions) {
		snprintf(guest, sizeof guest, "%s/%s%s", dir, name, ext);
		if (resolve_in_image(c, guest, host, size))
			return true;
	}
	return false;
}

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
hicolor_sizes(const conv_t *c, int *sizes, int max)
{
	int fd = open_in_image(c->image->root_fd, HICOLOR, O_RDONLY | O_DIRECTORY);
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
find_named_icon(const conv_t *c, const char *name, char *host, size_t size)
{
	if (find_icon_in(c, HICOLOR "/scalable/apps", name, host, size))
		return true;
	int sizes[64];
	int n = hicolor_sizes(c, sizes, 64);
	for (int i = 0; i < n; i++) {
		char dir[128];
		snprintf(dir, sizeof dir, HICOLOR "/%dx%d/apps", sizes[i], sizes[i]);
		if (find_icon_in(c, dir, name, host, size))
			return true;
	}
	return find_icon_in(c, "/usr/share/pixmaps", name, host, size);
}

// An absolute guest path points into the image; a name found in the
// image's icon folders becomes the absolute host path of that file. A
// name found nowhere stays a name, for the host's icon theme.
static bool
put_icon(conv_t *c, const char *v, size_t len)
{
	char icon[4096], host[4096];
	if (!unescape(c, v, len, icon, sizeof icon))
		return false;
	if (icon[0] == '/') {
		if (!resolve_in_image(c, icon, host, sizeof host) &&
		    !missing_in_image(c, icon, host, sizeof host))
			return fail(c, "Icon", 4,
			            "leads to something in the image that is no regular file");
		return put_text_value(c, host);
	}
	// A theme would look such a name up as a path below its folders.
	if (strchr(icon, '/') != nullptr || strcmp(icon, ".") == 0 || strcmp(icon, "..") == 0)
		return fail(c, "Icon", 4, "neither an absolute path nor a name");
	if (icon[0] != 0 && find_named_icon(c, icon, host, sizeof host))
		return put_text_value(c, host);
	return put_raw_value(c, v, len);
}

// Path, the folder the program starts in: the image's folder of that path,
// links resolved there, or where the image lacks it a path beneath the
// image that the host lacks too.
static bool
put_working_dir(conv_t *c, const char *v, size_t len)
{
	char dir[4096], host[4096];
	if (!unescape(c, v, len, dir, sizeof dir))
		return false;
	if (dir[0] != '/')
		return fail(c, "Path", 4, "not an absolute path");
	if (!resolve_in_image(c, dir, host, sizeof host, true) &&
	    !missing_in_image(c, dir, host, sizeof host))
		return fail(c, "Path", 4, "leads to something in the image that is no folder");
	return put_text_value(c, host);
}

static bool
starts_with_nocase(const char *s, const char *prefix)
{
	return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// URL: a web address is the same on the host; a file: address would name
// a host file, so it names the image's file instead, resolved there. Any
// other scheme, and a file: address with a host, a query, a fragment or a
// percent escape, refuses the launcher.
static bool
put_url(conv_t *c, const char *v, size_t len)
{
	char url[4096] = "", host[4096];
	if (!unescape(c, v, len, url, sizeof url))
		return false;
	if (starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://"))
		return put_raw_value(c, v, len);
	if (!starts_with_nocase(url, "file:"))
		return fail(c, "URL", 3, "neither http, https nor file");
	const char *path = url + 5;
	if (strncmp(path, "//", 2) == 0)
		path += starts_with_nocase(path, "//localhost/") ? 11 : 2;
	if (path[0] != '/' || strpbrk(path, "%?#") != nullptr)
		return fail(c, "URL", 3, "a file address that is not a plain absolute path");
	if (!resolve_in_image(c, path, host, sizeof host) &&
	    !missing_in_image(c, path, host, sizeof host))
		return fail(c, "URL", 3, "leads to something in the image that is no regular file");
	// The image's part of the host path is written as it is: it must
	// need no escape.
	if (strspn(host, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
	                 "/._-~+,:@=") != strlen(host))
		return fail(c, "URL", 3, "a path that a file address would have to escape");
	puts_(c, "file://");
	return put_text_value(c, host);
}

// ---- Keys and groups ----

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

enum group_t { BEFORE, MAIN, ACTION, OTHER };

// What the launcher has said in its [Desktop Entry] group, for the checks
// at its end.
struct entry_keys {
	bool type, name, exec, application;
};

// The rule of a key, and whether it stands here as a translation.
static const key_rule *
find_key(const char *k, size_t klen, bool *translated)
{
	const char *bracket = static_cast<const char *>(memchr(k, '[', klen));
	size_t base = bracket != nullptr ? (size_t)(bracket - k) : klen;
	*translated = base < klen;
	const key_rule *end = key_rules + sizeof key_rules / sizeof *key_rules;
	const key_rule *rule =
	    std::find_if(key_rules, end, [&](const key_rule &r) { return key_is(k, base, r.key); });
	return rule != end ? rule : nullptr;
}

static void
drop(conv_t *c, const char *k, size_t klen, const char *why)
{
	refusal r;
	refuse(&r, c->line, k, klen, "%s", why);
	if (c->dropped != nullptr)
		c->dropped(&r);
}

// One key line of [Desktop Entry] or a [Desktop Action ...] group.
static bool
convert_key(conv_t *c, const char *k, size_t klen, const char *v, size_t vlen, group_t group,
            entry_keys *seen)
{
	bool translated;
	const key_rule *rule = find_key(k, klen, &translated);
	if (rule == nullptr) {
		if (klen < 2 || strncmp(k, "X-", 2) != 0)
			drop(c, k, klen, "not a key of a launcher");
		return true;
	}
	if (rule->kind == DROPPED)
		return true;
	if (group == ACTION && !rule->in_action) {
		drop(c, k, klen, "not a key of an action");
		return true;
	}
	if (translated && !rule->localized) {
		drop(c, k, klen, "a translation of a key that has none");
		return true;
	}
	put(c, k, klen);
	puts_(c, "=");
	bool ok = true;
	switch (rule->kind) {
	case COMMAND:
		ok = put_command(c, v, vlen);
		break;
	case PROGRAM:
		ok = put_try_exec(c, v, vlen);
		break;
	case ICON:
		ok = put_icon(c, v, vlen);
		break;
	case WORKING_DIR:
		ok = put_working_dir(c, v, vlen);
		break;
	case LINK:
		ok = put_url(c, v, vlen);
		break;
	case TEXT:
	case DROPPED:
		ok = put_raw_value(c, v, vlen);
		break;
	}
	puts_(c, "\n");
	if (group == MAIN) {
		seen->type |= key_is(k, klen, "Type");
		seen->name |= key_is(k, klen, "Name");
		seen->exec |= key_is(k, klen, "Exec");
		seen->application |=
		    key_is(k, klen, "Type") && vlen == 11 && strncmp(v, "Application", 11) == 0;
	}
	return ok;
}

// A group header: the group it starts, written out unless it is one of no
// launcher's, which is left out with its keys.
static bool
convert_group(conv_t *c, const char *p, const char *eol, group_t *group)
{
	size_t len = (size_t)(eol - p);
	for (const char *ch = p; ch < eol; ch++)
		if (is_control(*ch))
			return fail(c, "", 0, "a control character in a group name");
	if (len < 3 || eol[-1] != ']' || memchr(p + 1, '[', len - 2) != nullptr ||
	    memchr(p + 1, ']', len - 2) != nullptr)
		return fail(c, "", 0, "a malformed group header");
	bool is_main = len == 15 && strncmp(p, "[Desktop Entry]", 15) == 0;
	if (*group == BEFORE && !is_main)
		return refuse(c->r, 0, "", 0, "the first group is not [Desktop Entry]");
	if (is_main && *group != BEFORE)
		return fail(c, "", 0, "a second [Desktop Entry] group");
	*group = is_main                                               ? MAIN
	         : len > 16 && strncmp(p, "[Desktop Action ", 16) == 0 ? ACTION
	                                                               : OTHER;
	if (*group == OTHER) {
		if (strncmp(p, "[X-", 3) != 0)
			drop(c, p, len, "a group of no launcher's, with its keys");
		return true;
	}
	put(c, p, len);
	puts_(c, "\n");
	if (is_main) {
		puts_(c, GUEST_IMAGE_KEY "=");
		if (!put_text_value(c, c->image->name))
			return false;
		puts_(c, "\n");
	}
	return true;
}

// A key line: key, blanks, "=", blanks, value.
static bool
convert_key_line(conv_t *c, const char *p, const char *eol, group_t group, entry_keys *seen)
{
	const char *eq = static_cast<const char *>(memchr(p, '=', (size_t)(eol - p)));
	const char *kend = eq;
	while (kend != nullptr && kend > p && (kend[-1] == ' ' || kend[-1] == '\t'))
		kend--;
	if (eq == nullptr || !valid_key(p, (size_t)(kend - p)))
		return fail(c, "", 0, "neither a group, a key nor a comment");
	if (group == BEFORE)
		return fail(c, "", 0, "a key before [Desktop Entry]");
	if (group == OTHER)
		return true;
	const char *v = eq + 1;
	while (v < eol && (*v == ' ' || *v == '\t'))
		v++;
	c->key = p;
	c->key_len = (size_t)(kend - p);
	bool ok = convert_key(c, p, c->key_len, v, (size_t)(eol - v), group, seen);
	c->key = nullptr;
	return ok;
}

// A comment or an empty line, as it is.
static bool
copy_comment(conv_t *c, const char *p, const char *eol, group_t group)
{
	for (const char *ch = p; ch < eol; ch++)
		if (is_control(*ch) && *ch != '\t')
			return fail(c, "", 0, "a control character in a comment");
	if (group != OTHER) {
		put(c, p, (size_t)(eol - p));
		puts_(c, "\n");
	}
	return true;
}

// The end of the line at p: its line feed, or the end of the text. A CRLF
// ends a line as a line feed does; a carriage return alone ends one for
// some readers and not for others, and is refused.
static bool
line_end(conv_t *c, const char *p, const char *end, const char **eol, const char **next)
{
	const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
	*eol = nl != nullptr ? nl : end;
	*next = nl != nullptr ? nl + 1 : end;
	if (nl != nullptr && nl > p && nl[-1] == '\r')
		(*eol)--;
	if (memchr(p, '\r', (size_t)(*eol - p)) != nullptr)
		return fail(c, "", 0, "a carriage return that is not part of a line end");
	return true;
}

static bool
convert_lines(conv_t *c, const char *text, size_t len, group_t *group, entry_keys *seen)
{
	const char *p = text, *end = text + len;
	for (c->line = 1; p < end; c->line++) {
		const char *eol, *next;
		if (!line_end(c, p, end, &eol, &next))
			return false;
		bool ok = p == eol || *p == '#' ? copy_comment(c, p, eol, *group)
		          : *p == '['           ? convert_group(c, p, eol, group)
		                                : convert_key_line(c, p, eol, *group, seen);
		if (!ok)
			return false;
		p = next;
	}
	return true;
}

bool
convert_launcher(const launcher_image *image, const char *text, size_t len, launcher_out *out,
                 refusal *r, dropped_fn dropped)
{
	conv_t c = {image, out, r, dropped, 0, nullptr, 0};
	group_t group = BEFORE;
	entry_keys seen = {};
	out->len = 0;
	out->full = false;
	if (!convert_lines(&c, text, len, &group, &seen))
		return false;
	if (group == BEFORE)
		return refuse(r, 0, "", 0, "no [Desktop Entry] group");
	if (!seen.type)
		return refuse(r, 0, "Type", 4, "missing");
	if (!seen.name)
		return refuse(r, 0, "Name", 4, "missing");
	if (seen.application && !seen.exec)
		return refuse(r, 0, "Exec", 4, "missing in an application");
	if (out->full)
		return refuse(r, 0, "", 0, "larger than %zu bytes once converted", out->size);
	return true;
}
