#include "convert.h"

#include "check.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <initializer_list>

// The command settings of a service. exec-prefixer puts the prefix in
// front of all but ExecCondition=; that one is prefixed here.
static const char *const prefixed_keys[] = {"ExecStartPre", "ExecStartPost", "ExecStart",
                                            "ExecReload",   "ExecStop",      "ExecStopPost"};
static const char *const own_command_keys[] = {"ExecCondition"};

// Settings whose value is a path that the host's systemd opens itself, and
// so must name the guest's file in the image. A path below /proc, /sys or
// /dev names the kernel's, the same for host and guest, and stays.
enum path_kind {
	ONE_PATH,   // the value is one path, after marks of marks
	PATH_LIST,  // blank-separated paths, each after marks of marks
	STDIO_PATH, // file:PATH, append:PATH or truncate:PATH; other values stay
};
struct path_setting {
	const char *key;
	path_kind kind;
	const char *marks; // characters that may stand in front of a path
};
static const path_setting path_settings[] = {
    {"EnvironmentFile", ONE_PATH, "-"},
    {"PIDFile", ONE_PATH, ""},
    {"WorkingDirectory", ONE_PATH, "-"},
    {"StandardInput", STDIO_PATH, ""},
    {"StandardOutput", STDIO_PATH, ""},
    {"StandardError", STDIO_PATH, ""},
    {"ReadWritePaths", PATH_LIST, "-+"},
    {"ReadOnlyPaths", PATH_LIST, "-+"},
    {"InaccessiblePaths", PATH_LIST, "-+"},
    {"ExecPaths", PATH_LIST, "-+"},
    {"NoExecPaths", PATH_LIST, "-+"},
    {"ReadWriteDirectories", PATH_LIST, "-+"},
    {"ReadOnlyDirectories", PATH_LIST, "-+"},
    {"InaccessibleDirectories", PATH_LIST, "-+"},
    {"ConditionPathExists", ONE_PATH, "|!"},
    {"ConditionPathExistsGlob", ONE_PATH, "|!"},
    {"ConditionPathIsDirectory", ONE_PATH, "|!"},
    {"ConditionPathIsSymbolicLink", ONE_PATH, "|!"},
    {"ConditionPathIsMountPoint", ONE_PATH, "|!"},
    {"ConditionPathIsReadWrite", ONE_PATH, "|!"},
    {"ConditionDirectoryNotEmpty", ONE_PATH, "|!"},
    {"ConditionFileNotEmpty", ONE_PATH, "|!"},
    {"ConditionFileIsExecutable", ONE_PATH, "|!"},
    {"AssertPathExists", ONE_PATH, "|!"},
    {"AssertPathExistsGlob", ONE_PATH, "|!"},
    {"AssertPathIsDirectory", ONE_PATH, "|!"},
    {"AssertPathIsSymbolicLink", ONE_PATH, "|!"},
    {"AssertPathIsMountPoint", ONE_PATH, "|!"},
    {"AssertPathIsReadWrite", ONE_PATH, "|!"},
    {"AssertDirectoryNotEmpty", ONE_PATH, "|!"},
    {"AssertFileNotEmpty", ONE_PATH, "|!"},
    {"AssertFileIsExecutable", ONE_PATH, "|!"},
};
// Settings that would move the guest's command out of reach of guest-exec.
static const char *const refused_keys[] = {"RootDirectory", "RootImage"};

static bool
is_blank(char c)
{
	return c == ' ' || c == '\t';
}

size_t
take_crlf_line_ends(const char *guest_path, char *text, size_t len)
{
	size_t to = 0;
	int line = 1;
	for (size_t from = 0; from < len; from++) {
		char c = text[from];
		if (c == '\r' && (from + 1 == len || text[from + 1] != '\n'))
			errx(1,
			     "guest %s: line %d: a carriage return that systemd takes for a line "
			     "end; not converted",
			     guest_path, line);
		if (c == '\r')
			continue;
		line += c == '\n';
		text[to++] = c;
	}
	text[to] = '\0';
	return to;
}

size_t
join_continued_lines(char *text, size_t len)
{
	size_t to = 0, line_start = 0;
	for (size_t from = 0; from < len; from++) {
		char c = text[from];
		bool comment = text[line_start] == '#' || text[line_start] == ';';
		if (c == '\\' && from + 1 < len && text[from + 1] == '\n' && !comment) {
			text[to++] = ' ';
			from++;
			continue;
		}
		text[to++] = c;
		if (c == '\n')
			line_start = to;
	}
	text[to] = '\0';
	return to;
}

void
guest_exec_path(const char *root, char *path, size_t size)
{
	// Plain characters only: a unit would take others as quotes, escapes
	// or specifiers.
	for (const char *p = root; *p != '\0'; p++)
		if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+",
		           *p) == nullptr)
			errx(1,
			     "the image root %s holds a character that a unit cannot hold plainly; "
			     "not converted",
			     root);
	if ((size_t)snprintf(path, size, "%s.korvane/guest-exec", root) >= size)
		errx(1, "the image root %s is too long", root);
}

static bool
is_in(const char *key, size_t len, const char *const *keys, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (strlen(keys[i]) == len && memcmp(keys[i], key, len) == 0)
			return true;
	return false;
}

static const path_setting *
path_setting_of(const char *key, size_t len)
{
	for (const path_setting &s : path_settings)
		if (strlen(s.key) == len && memcmp(s.key, key, len) == 0)
			return &s;
	return nullptr;
}

// The image root without its last slash, to put in front of a guest path.
static void
put_root(text_out *out, const char *root)
{
	put(out, root, strlen(root) - 1);
}

static bool
is_kernel_path(const char *p, size_t n)
{
	for (const char *dir : {"/proc", "/sys", "/dev"})
		if (starts_with(p, n, dir) && (n == strlen(dir) || p[strlen(dir)] == '/'))
			return true;
	return false;
}

// One path of a path setting (n bytes at p), after its marks.
static void
put_path(text_out *out, const char *root, const char *p, size_t n, const char *marks)
{
	size_t m = 0;
	while (m < n && strchr(marks, p[m]) != nullptr && p[m] != '\0')
		m++;
	put(out, p, m);
	p += m;
	n -= m;
	if (n > 0 && p[0] == '"')
		errx(1, "a quoted path in a path setting of the guest's unit; not converted");
	if (n > 0 && p[0] == '/' && !is_kernel_path(p, n))
		put_root(out, root);
	put(out, p, n);
}

static void
put_path_value(text_out *out, const char *root, const path_setting *s, const char *v, size_t n)
{
	switch (s->kind) {
	case ONE_PATH:
		put_path(out, root, v, n, s->marks);
		return;
	case STDIO_PATH: {
		size_t kind = starts_with(v, n, "file:")       ? 5
		              : starts_with(v, n, "append:")   ? 7
		              : starts_with(v, n, "truncate:") ? 9
		                                               : 0;
		put(out, v, kind);
		if (kind > 0)
			put_path(out, root, v + kind, n - kind, "");
		else
			put(out, v, n);
		return;
	}
	case PATH_LIST:
		for (size_t at = 0; at < n;) {
			size_t word = at;
			while (word < n && !is_blank(v[word]))
				word++;
			put_path(out, root, v + at, word - at, s->marks);
			at = word;
			while (at < n && is_blank(v[at]))
				put(out, v + at++, 1);
		}
		return;
	}
}

// A command setting, from its value on: the marks that ask things of the
// host's service manager go in front of guest-exec, "@" stays behind it
// for guest-exec to take the next word as argv[0]. An empty value (the
// list reset) stays empty.
static void
put_command(text_out *out, const char *prefix, const char *marks, size_t nmarks, const char *v,
            size_t n)
{
	size_t m = 0;
	while (m < n && strchr("@-:+!", v[m]) != nullptr)
		m++;
	size_t rest = m;
	while (rest < n && is_blank(v[rest]))
		rest++;
	if (rest == n)
		return;
	bool own_argv0 = false;
	for (size_t i = 0; i < nmarks; i++)
		put(out, marks + i, 1);
	for (size_t i = 0; i < m; i++)
		if (v[i] == '@')
			own_argv0 = true;
		else
			put(out, v + i, 1);
	put(out, prefix);
	put(out, own_argv0 ? " @" : " ");
	put(out, v + m, n - m);
}

// A line key=value: its key, and the value after the = and the blanks
// around it.
static bool
split_setting(const char *line, size_t len, size_t *key_len, size_t *value_at)
{
	size_t k = 0;
	while (k < len && (isalnum((unsigned char)line[k]) || line[k] == '_'))
		k++;
	size_t at = k;
	while (at < len && is_blank(line[at]))
		at++;
	if (k == 0 || at == len || line[at] != '=')
		return false;
	at++;
	while (at < len && is_blank(line[at]))
		at++;
	*key_len = k;
	*value_at = at;
	return true;
}

// A line that exec-prefixer rewrote: the key, its separators ("-" among
// them is a mark for the host), the prefix and a space, then the command.
static void
put_prefixed_command(text_out *out, const char *prefix, const char *line, size_t len,
                     size_t key_len)
{
	char marks[16];
	size_t nmarks = 0, at = key_len;
	while (at < len && strchr("-= \t", line[at]) != nullptr) {
		if (line[at] == '-' && nmarks < sizeof marks)
			marks[nmarks++] = '-';
		at++;
	}
	size_t prefix_len = strlen(prefix);
	check(len - at > prefix_len && memcmp(line + at, prefix, prefix_len) == 0 &&
	      line[at + prefix_len] == ' ');
	at += prefix_len + 1;
	put(out, line, key_len);
	put(out, "=");
	put_command(out, prefix, marks, nmarks, line + at, len - at);
}

// Whether a command value holds a semicolon that stands alone between
// blanks: systemd starts a second command after it, which would have no
// guest-exec in front. Quotes are not looked at, so one inside them
// counts too.
static bool
holds_lone_semicolon(const char *v, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (v[i] == ';' && (i == 0 || is_blank(v[i - 1])) &&
		    (i + 1 == n || is_blank(v[i + 1])))
			return true;
	return false;
}

static void
put_setting(text_out *out, const char *root, const char *prefix, const char *line, size_t len)
{
	size_t key_len, value_at;
	if (!split_setting(line, len, &key_len, &value_at)) {
		put(out, line, len);
		return;
	}
	bool command =
	    is_in(line, key_len, prefixed_keys, sizeof prefixed_keys / sizeof *prefixed_keys) ||
	    is_in(line, key_len, own_command_keys,
	          sizeof own_command_keys / sizeof *own_command_keys);
	if (command && holds_lone_semicolon(line + value_at, len - value_at))
		errx(1,
		     "the guest's unit runs more than one command in %.*s= (a lone \";\"), which "
		     "guest-exec cannot serve; not converted",
		     (int)key_len, line);
	if (is_in(line, key_len, prefixed_keys, sizeof prefixed_keys / sizeof *prefixed_keys)) {
		put_prefixed_command(out, prefix, line, len, key_len);
		return;
	}
	if (is_in(line, key_len, refused_keys, sizeof refused_keys / sizeof *refused_keys))
		errx(1, "the guest's unit sets %.*s=, which guest-exec cannot serve; not converted",
		     (int)key_len, line);
	put(out, line, value_at);
	if (is_in(line, key_len, own_command_keys,
	          sizeof own_command_keys / sizeof *own_command_keys)) {
		put_command(out, prefix, "", 0, line + value_at, len - value_at);
		return;
	}
	const path_setting *s = path_setting_of(line, key_len);
	if (s != nullptr)
		put_path_value(out, root, s, line + value_at, len - value_at);
	else
		put(out, line + value_at, len - value_at);
}

void
make_systemd_unit(text_out *out, const char *root, const char *prefix, const char *prefixed)
{
	put(out, "# ");
	put(out, wrap_marker);
	put(out,
	    "\n# Made from the guest's unit: its commands run through guest-exec and the\n"
	    "# translator wrapper, and the paths that systemd opens name the image's files.\n");
	for (const char *p = prefixed; *p != '\0';) {
		size_t len = strcspn(p, "\n");
		const char *line = p;
		while (is_blank(*line))
			line++;
		size_t rest = len - (size_t)(line - p);
		if (rest == 0 || *line == '#' || *line == ';' || *line == '[')
			put(out, p, len);
		else
			put_setting(out, root, prefix, line, rest);
		put(out, "\n");
		p += len + (p[len] == '\n');
	}
}
