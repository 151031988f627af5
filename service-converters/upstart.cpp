#include "convert.h"
#include "guest_file.h"

#include <cstdio>
#include <cstring>

// ---- Reading a job as Upstart reads it ----

// Upstart's own blanks: a carriage return is one, not a line end, so
// that "exec<CR>/bin/prog" and "<CR>exec /bin/prog" are exec stanzas to
// Upstart and must be to the converter.
static bool
is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

static const char *
skip_blanks(const char *p)
{
	while (is_blank(*p))
		p++;
	return p;
}

static bool
ends_word(char c)
{
	return c == '\0' || c == '\n' || is_blank(c) || c == '#';
}

// The word at p when it is word, followed by a blank or the line's end:
// the first character after it, else null.
static const char *
after_word(const char *p, const char *word)
{
	size_t len = strlen(word);
	if (strncmp(p, word, len) != 0)
		return nullptr;
	return ends_word(p[len]) ? p + len : nullptr;
}

static const char *
next_line(const char *p)
{
	const char *nl = strchr(p, '\n');
	return nl ? nl + 1 : p + strlen(p);
}

static bool
ends_script(const char *line)
{
	const char *p = after_word(skip_blanks(line), "end");
	if (p == nullptr)
		return false;
	p = after_word(skip_blanks(p), "script");
	if (p == nullptr)
		return false;
	p = skip_blanks(p);
	return *p == '\0' || *p == '\n' || *p == '#';
}

// ---- The stanzas a host job may hold ----

enum stanza_kind {
	PASSED,      // copied: it means the same to the host's Upstart and names nothing of it
	EVENTS,      // copied, unless it waits for a bridge's event that opens a host path
	CONSOLE,     // copied, unless it hands the job the host's console
	ENVIRONMENT, // copied, unless a variable is one that the host's loader or shell reads
	COMMAND,     // runs with the guest's shell through the wrapper
	WORKING_DIR, // the guest's shell changes to it, inside the image
	REFUSED,     // refuses the job
};

struct stanza_rule {
	const char *word, *second; // the stanza's words; second is null for one
	stanza_kind kind;
	const char *why; // of a refusal
};

// Every stanza that reaches the host's job. A stanza of two words comes
// before the one of its first word alone. What is not here refuses the job.
static const stanza_rule stanza_rules[] = {
    {"description", nullptr, PASSED, nullptr},
    {"author", nullptr, PASSED, nullptr},
    {"version", nullptr, PASSED, nullptr},
    {"usage", nullptr, PASSED, nullptr},
    {"emits", nullptr, PASSED, nullptr},
    {"start", "on", EVENTS, nullptr},
    {"stop", "on", EVENTS, nullptr},
    {"manual", nullptr, PASSED, nullptr},
    {"task", nullptr, PASSED, nullptr},
    {"respawn", "limit", PASSED, nullptr},
    {"respawn", nullptr, PASSED, nullptr},
    {"normal", "exit", PASSED, nullptr},
    {"instance", nullptr, PASSED, nullptr},
    {"expect", nullptr, PASSED, nullptr},
    {"kill", "signal", PASSED, nullptr},
    {"kill", "timeout", PASSED, nullptr},
    {"reload", "signal", PASSED, nullptr},
    {"console", nullptr, CONSOLE, nullptr},
    {"umask", nullptr, PASSED, nullptr},
    {"nice", nullptr, PASSED, nullptr},
    {"oom", "score", PASSED, nullptr},
    {"limit", nullptr, PASSED, nullptr},
    {"env", nullptr, ENVIRONMENT, nullptr},
    {"export", nullptr, ENVIRONMENT, nullptr},
    {"exec", nullptr, COMMAND, nullptr},
    {"script", nullptr, COMMAND, nullptr},
    {"pre-start", nullptr, COMMAND, nullptr},
    {"post-start", nullptr, COMMAND, nullptr},
    {"pre-stop", nullptr, COMMAND, nullptr},
    {"post-stop", nullptr, COMMAND, nullptr},
    {"chdir", nullptr, WORKING_DIR, nullptr},
    {"chroot", nullptr, REFUSED, "would change the root of the host's processes"},
    {"setuid", nullptr, REFUSED, "names a user among the host's users, not the guest's"},
    {"setgid", nullptr, REFUSED, "names a group among the host's groups, not the guest's"},
    {"apparmor", nullptr, REFUSED, "would load or switch to a profile of the host's"},
    {"cgroup", nullptr, REFUSED, "would place the job in a control group of the host's"},
};

static const char *const hooks[] = {"pre-start", "post-start", "pre-stop", "post-stop"};

// Events of Upstart's bridges that open the host path or socket that the
// event expression names when a job waits for them.
static const char *const bridge_events[] = {"socket", "file"};

// Variables that the host's dynamic loader, C library or shell read while
// they start the wrapper: a job's own would have them load or run a file
// of the guest's as host code. LD_ and BASH_ name whole families.
static const char *const host_read_prefixes[] = {"LD_", "BASH_"};
static const char *const host_read_variables[] = {
    "ENV",
    "IFS",
    "PS4",
    "CDPATH",
    "SHELLOPTS",
    "BASHOPTS",
    "GCONV_PATH",
    "GETCONF_DIR",
    "GLIBC_TUNABLES",
    "HOSTALIASES",
    "LOCALDOMAIN",
    "LOCPATH",
    "MALLOC_TRACE",
    "NIS_PATH",
    "NLSPATH",
    "RESOLV_HOST_CONF",
    "RES_OPTIONS",
    "TMPDIR",
    "TZDIR",
};

// The job as it is read, and what is made of it.
struct job_t {
	const char *text, *root;
	text_out *out; // null while the job is only read, to find its chdir
	refusal *r;
	char cd[4200]; // the guest shell's "cd DIR" of the job's chdir, or empty
	bool chdir_seen;
	// What the stanza lines read so far leave open for the next line, as
	// far as Upstart may read on: a parenthesis not yet closed (counted
	// outside quotes, and in an event expression once more inside them
	// too, since a quoted parenthesis is a word that the expression may
	// take for one) or a backslash at the line's end.
	int depth, depth_quoted_too;
	bool continued, backslash_lf, event;
};

static int
line_of(const job_t *j, const char *at)
{
	int line = 1;
	for (const char *c = j->text; c < at; c++)
		line += *c == '\n';
	return line;
}

static bool
refuse_at(const job_t *j, const char *at, const char *key, size_t key_len, const char *why)
{
	return refuse(j->r, line_of(j, at), key, key_len, "%s", why);
}

// The stanza's word at p, for a message.
static size_t
word_len(const char *p)
{
	size_t n = 0;
	while (!ends_word(p[n]))
		n++;
	return n < 63 ? n : 63;
}

static bool
may_read_on(const job_t *j)
{
	return j->depth > 0 || j->depth_quoted_too > 0 || j->continued;
}

// True when Upstart reads the line for certain as part of the event
// expression before it: the expression's parentheses are open however
// quotes are taken, or its line ended in a backslash. Any other line that
// comes while Upstart may read on is read by the converter both ways.
static bool
continues_for_certain(const job_t *j)
{
	int depth = j->depth < j->depth_quoted_too ? j->depth : j->depth_quoted_too;
	return j->event && (depth > 0 || j->backslash_lf);
}

static bool
count_parenthesis(const job_t *j, const char *at, int *depth)
{
	*depth += *at == '(' ? 1 : -1;
	return *depth >= 0 || refuse_at(j, at, "", 0, "a parenthesis that closes none");
}

// Reads a stanza line that is neither exec nor script (a comment line
// too) into the job's open state. What Upstart's reading past a line
// would hang on and is not known here is refused: a quote that its line
// does not close, a backslash anywhere but at the line's end, quotes,
// parentheses or a backslash in a comment behind a stanza.
static bool
read_stanza_line(job_t *j, const char *line)
{
	if (!may_read_on(j)) {
		const char *on = after_word(skip_blanks(line), "start");
		if (on == nullptr)
			on = after_word(skip_blanks(line), "stop");
		j->event = on != nullptr && after_word(skip_blanks(on), "on") != nullptr;
	}
	size_t len = strcspn(line, "\n");
	j->backslash_lf = len > 0 && line[len - 1] == '\\' && line[len] == '\n';
	while (len > 0 && is_blank(line[len - 1]))
		len--;
	j->continued = len > 0 && line[len - 1] == '\\';
	if (*skip_blanks(line) == '#') {
		j->backslash_lf = false; // a comment's own backslash: read both ways
		return true;
	}
	char quote = 0;
	for (const char *c = line; c < line + len - j->continued; c++) {
		if (*c == '\\')
			return refuse_at(j, c, "", 0, "a backslash inside a stanza");
		if (quote != 0 && *c == quote)
			quote = 0;
		else if (quote == 0 && (*c == '"' || *c == '\''))
			quote = *c;
		else if (quote == 0 && *c == '#' && strcspn(c, "()\"'\\\n") < strcspn(c, "\n"))
			return refuse_at(j, c, "", 0,
			                 "a comment after a stanza that holds ( ) \" ' or \\");
		else if (quote == 0 && *c == '#')
			break;
		else if ((*c == '(' || *c == ')') && quote == 0) {
			if (!count_parenthesis(j, c, &j->depth) ||
			    !count_parenthesis(j, c, &j->depth_quoted_too))
				return false;
		} else if ((*c == '(' || *c == ')') && j->event) {
			if (!count_parenthesis(j, c, &j->depth_quoted_too))
				return false;
		}
	}
	if (quote != 0)
		return refuse_at(j, line, "", 0, "a quote that its line does not close");
	return true;
}

// The next word of a stanza line from *p as Upstart takes its arguments:
// quotes dropped, ending at a blank, a parenthesis (in an event
// expression) or the line's end; a '#' outside quotes where a word starts
// begins a comment. False when the line has no more words.
static bool
next_argument(const char **p, char *word, size_t size, bool parentheses)
{
	const char *c = *p;
	while (is_blank(*c) || (parentheses && (*c == '(' || *c == ')')))
		c++;
	if (*c == '\0' || *c == '\n' || *c == '#')
		return false;
	size_t n = 0;
	char quote = 0;
	for (; *c != '\0' && *c != '\n'; c++) {
		if (quote == 0 && (is_blank(*c) || (parentheses && (*c == '(' || *c == ')'))))
			break;
		if (quote != 0 && *c == quote)
			quote = 0;
		else if (quote == 0 && (*c == '"' || *c == '\''))
			quote = *c;
		else if (n + 1 < size)
			word[n++] = *c;
	}
	word[n] = '\0';
	*p = c;
	return true;
}

static bool
is_in(const char *word, const char *const *list, size_t count)
{
	for (size_t i = 0; i < count; i++)
		if (strcmp(word, list[i]) == 0)
			return true;
	return false;
}

// A line of an event expression: no event of a bridge that opens a host
// path or socket for the job.
static bool
check_events(const job_t *j, const char *line)
{
	char word[256];
	for (const char *p = line; next_argument(&p, word, sizeof word, true);)
		if (is_in(word, bridge_events, sizeof bridge_events / sizeof *bridge_events))
			return refuse(j->r, line_of(j, line), word, strlen(word),
			              "an event whose bridge opens a path or socket of the host's");
	return true;
}

static bool
is_host_read_variable(const char *name)
{
	for (const char *prefix : host_read_prefixes)
		if (strncmp(name, prefix, strlen(prefix)) == 0)
			return true;
	return is_in(name, host_read_variables,
	             sizeof host_read_variables / sizeof *host_read_variables);
}

// env NAME[=VALUE] and export NAME...: names of the shell's form, and none
// that the host's programs read before the guest's run.
static bool
check_environment(const job_t *j, const char *line, const char *args)
{
	char word[4096];
	for (const char *p = args; next_argument(&p, word, sizeof word, false);) {
		size_t n = strcspn(word, "=");
		word[n] = '\0';
		bool plain = n > 0 && (word[0] < '0' || word[0] > '9') &&
		             strspn(word, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
		                          "0123456789_") == n;
		if (!plain)
			return refuse(j->r, line_of(j, line), "env", 3,
			              "a variable name that is not letters, digits and _");
		if (is_host_read_variable(word))
			return refuse(j->r, line_of(j, line), word, n,
			              "a variable that the host's loader or shell reads");
	}
	return true;
}

// console: the job's output to nowhere, Upstart's log or the console;
// "owner" would hand it the host's console and its keyboard's signals.
static bool
check_console(const job_t *j, const char *line, const char *args)
{
	static const char *const outputs[] = {"none", "log", "output"};
	char word[64];
	const char *p = args;
	bool known = next_argument(&p, word, sizeof word, false) &&
	             is_in(word, outputs, sizeof outputs / sizeof *outputs) &&
	             !next_argument(&p, word, sizeof word, false);
	return known ||
	       refuse(j->r, line_of(j, line), "console", 7, "anything but none, log or output");
}

// chdir DIR: the directory, made plain (no "." or ".." left, single
// slashes), becomes the guest shell's "cd" before each section, where the
// image is the root. A ".." above the root is refused, as is a second
// chdir, a relative path and characters that the host's Upstart and the
// guest's shell could read otherwise.
static bool
read_chdir(job_t *j, const char *line, const char *args)
{
	const int at = line_of(j, line);
	if (j->chdir_seen)
		return refuse(j->r, at, "chdir", 5, "a second chdir");
	const char *p = skip_blanks(args);
	size_t n = 0;
	while (!ends_word(p[n]))
		n++;
	const char *rest = skip_blanks(p + n);
	if (n == 0 || p[0] != '/' || p[n] == '#' ||
	    (*rest != '\0' && *rest != '\n' && *rest != '#'))
		return refuse(j->r, at, "chdir", 5, "not one absolute path");
	char dir[4096];
	size_t len = 0;
	for (size_t i = 0; i < n;) {
		const char *name = p + i;
		const char *slash = static_cast<const char *>(memchr(name, '/', n - i));
		size_t part = slash != nullptr ? (size_t)(slash - name) : n - i;
		i += part + (slash != nullptr);
		if (part == 0 || (part == 1 && name[0] == '.'))
			continue;
		if (part == 2 && name[0] == '.' && name[1] == '.') {
			if (len == 0)
				return refuse(j->r, at, "chdir", 5,
				              "a \"..\" that leaves the image");
			while (dir[--len] != '/')
				;
			continue;
		}
		for (size_t k = 0; k < part; k++)
			if ((unsigned char)name[k] < 0x20 || name[k] == 0x7f ||
			    strchr("\"'\\$`", name[k]) != nullptr)
				return refuse(j->r, at, "chdir", 5,
				              "a quote, backslash, $, ` or control character");
		if (len + 1 + part >= sizeof dir)
			return refuse(j->r, at, "chdir", 5, "a path too long");
		dir[len++] = '/';
		memcpy(dir + len, name, part);
		len += part;
	}
	if (len == 0)
		dir[len++] = '/';
	// On the section's first line: an exec stanza is one line to Upstart,
	// and a line feed inside its quoted command would leave the rest for
	// Upstart to read as stanzas of its own.
	snprintf(j->cd, sizeof j->cd, "cd '%.*s' || exit 1; ", (int)len, dir);
	j->chdir_seen = true;
	return true;
}

// The rule of the stanza that starts at p (blanks skipped), or null.
static const stanza_rule *
find_rule(const char *p)
{
	for (const stanza_rule &rule : stanza_rules) {
		const char *after = after_word(p, rule.word);
		if (after != nullptr &&
		    (rule.second == nullptr || after_word(skip_blanks(after), rule.second)))
			return &rule;
	}
	return nullptr;
}

// ---- The host's job ----

// Room for n more bytes of the host job, or a refusal.
static bool
room(const job_t *j, size_t n)
{
	if (j->out == nullptr || n <= j->out->size - j->out->len)
		return true;
	return refuse(j->r, 0, "", 0, "the host job would be larger than %zu bytes", j->out->size);
}

static bool
emit(const job_t *j, const char *s, size_t n)
{
	if (!room(j, n))
		return false;
	if (j->out != nullptr)
		put(j->out, s, n);
	return true;
}

// A line as it is, with its line feed (one is added at the end).
static bool
emit_line(const job_t *j, const char *line, const char *next)
{
	return emit(j, line, (size_t)(next - line)) && (next[-1] == '\n' || emit(j, "\n", 1));
}

// The wrapper and the guest's shell, then text as the shell's -c text,
// behind the job's cd.
static bool
emit_guest_shell(const job_t *j, const char *text, size_t len)
{
	char shell[4200];
	snprintf(shell, sizeof shell, "%s/bin/sh", j->root);
	static char command_buf[GUEST_FILE_MAX + sizeof j->cd + 8];
	text_out command = {command_buf, 0, sizeof command_buf};
	if (len > sizeof command_buf - strlen(j->cd))
		return refuse(j->r, 0, "", 0, "a command too long");
	put(&command, j->cd);
	put(&command, text, len);
	// Quoted, a byte takes at most four.
	if (!room(j, strlen(wrapper_path) + 6 + 4 * strlen(shell) + 15 + 4 * command.len + 3))
		return false;
	if (j->out != nullptr) {
		put(j->out, wrapper_path);
		put(j->out, " ");
		put_sh_quoted(j->out, shell);
		put(j->out, " sh -e -c ");
		put_sh_quoted(j->out, command.buf, command.len);
		put(j->out, "\n");
	}
	return true;
}

// An exec stanza: the command (with its continued lines) goes to the
// guest's shell as Upstart would give it to its own: "exec COMMAND".
// Returns the line after it.
static const char *
emit_exec(const job_t *j, const char *line, const char *stanza)
{
	static char command_buf[GUEST_FILE_MAX + 8];
	text_out command = {command_buf, 0, sizeof command_buf};
	put(&command, "exec ");
	const char *p = skip_blanks(stanza + 4);
	for (;;) {
		size_t n = strcspn(p, "\n");
		bool continued = n > 0 && p[n - 1] == '\\';
		put(&command, p, continued ? n - 1 : n);
		p += n + (p[n] == '\n');
		if (!continued || *p == '\0')
			break;
	}
	if (!emit(j, line, (size_t)(stanza - line)) || !emit(j, "exec ", 5) ||
	    !emit_guest_shell(j, command.buf, command.len))
		return nullptr;
	return p;
}

// A script section: its body, up to the end script line, is the guest
// shell's text. Returns the line after it.
static const char *
emit_script(const job_t *j, const char *line, const char *stanza)
{
	const char *next = next_line(line);
	if (!emit_line(j, line, next))
		return nullptr;
	const char *body = next, *end = body;
	while (*end != '\0' && !ends_script(end))
		end = next_line(end);
	if (*end == '\0') {
		refuse_at(j, stanza, "script", 6, "a script section with no end script");
		return nullptr;
	}
	if (!emit(j, "\texec ", 6) || !emit_guest_shell(j, body, (size_t)(end - body)))
		return nullptr;
	next = next_line(end);
	return emit_line(j, end, next) ? next : nullptr;
}

// An exec or script stanza, after a hook word or none. Returns the line
// after it, or null on a refusal.
static const char *
emit_command(const job_t *j, const char *line, const char *p)
{
	for (const char *hook : hooks) {
		const char *after = after_word(p, hook);
		if (after != nullptr) {
			p = skip_blanks(after);
			break;
		}
	}
	if (may_read_on(j)) {
		refuse_at(j, line, "", 0,
		          "an exec or script stanza where Upstart may still read the stanza before "
		          "it");
		return nullptr;
	}
	if (after_word(p, "exec"))
		return emit_exec(j, line, p);
	if (after_word(p, "script"))
		return emit_script(j, line, p);
	refuse_at(j, p, "", 0, "a hook that is followed by neither exec nor script");
	return nullptr;
}

// A stanza that is not a command, by its rule. *copied tells whether it
// goes to the host's job.
static bool
read_stanza(job_t *j, const char *line, const char *p, const stanza_rule *rule, bool *copied)
{
	const char *args = p + strlen(rule->word);
	if (rule->second != nullptr)
		args = skip_blanks(args) + strlen(rule->second);
	*copied = true;
	switch (rule->kind) {
	case REFUSED:
		return refuse(j->r, line_of(j, line), rule->word, strlen(rule->word), "%s",
		              rule->why);
	case WORKING_DIR:
		*copied = false;
		return j->out != nullptr || read_chdir(j, line, args);
	case CONSOLE:
		return check_console(j, line, args);
	case ENVIRONMENT:
		return check_environment(j, line, args);
	case PASSED:
	case EVENTS:
	case COMMAND:
		return true;
	}
	return true;
}

// Reads the job, line by line, and writes the host's job when j->out is
// set. Returns false with the refusal filled.
static bool
read_job(job_t *j)
{
	const char *p = j->text;
	while (*p != '\0') {
		const char *s = skip_blanks(p);
		bool copied = true;
		if (*s != '\0' && *s != '\n' && *s != '#') {
			// A line that Upstart reads for certain as part of an event
			// expression is a stanza to neither; one that it may read
			// either way is one to the converter, which also refuses any
			// word there that would matter as a stanza.
			const stanza_rule *rule = find_rule(s);
			bool certain = continues_for_certain(j);
			if (rule == nullptr && !certain)
				return refuse_at(j, p, s, word_len(s),
				                 "not a stanza that a host job may hold");
			if (rule != nullptr && rule->kind == COMMAND) {
				p = emit_command(j, p, s);
				if (p == nullptr)
					return false;
				continue;
			}
			if (certain && rule != nullptr && rule->kind != PASSED &&
			    rule->kind != EVENTS)
				return refuse_at(j, p, s, word_len(s),
				                 "a stanza where Upstart may still read the stanza "
				                 "before it");
			if (!certain && !read_stanza(j, p, s, rule, &copied))
				return false;
		}
		if (!read_stanza_line(j, p) || (j->event && !check_events(j, p)))
			return false;
		const char *next = next_line(p);
		if (copied && !emit_line(j, p, next))
			return false;
		p = next;
	}
	return true;
}

bool
make_upstart_job(text_out *out, const char *root, const char *guest, refusal *r)
{
	if (strlen(guest) > GUEST_FILE_MAX)
		return refuse(r, 0, "", 0, "larger than %d bytes", (int)GUEST_FILE_MAX);
	static job_t j;
	j = {};
	j.text = guest;
	j.root = root;
	j.r = r;
	// Read once for the chdir, which may come after the sections it is for.
	if (!read_job(&j))
		return false;
	j.out = out;
	j.depth = j.depth_quoted_too = 0;
	j.continued = j.backslash_lf = j.event = false;
	static const char header[] = "\n# Made from the guest's job: its exec and script "
	                             "sections run with the guest's\n# /bin/sh through the "
	                             "translator wrapper.\n";
	if (!emit(&j, "# ", 2) || !emit(&j, wrap_marker, strlen(wrap_marker)) ||
	    !emit(&j, header, strlen(header)))
		return false;
	return read_job(&j);
}
