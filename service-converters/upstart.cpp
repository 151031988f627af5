#include "convert.h"
#include "image_root.h"

#include <cstdio>
#include <cstring>
#include <err.h>

static const char *const hooks[] = {"pre-start", "post-start", "pre-stop", "post-stop"};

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

// The word at p when it is word, followed by a blank or the line's end:
// the first character after it, else null.
static const char *
after_word(const char *p, const char *word)
{
	size_t len = strlen(word);
	if (strncmp(p, word, len) != 0)
		return nullptr;
	char next = p[len];
	return next == '\0' || next == '\n' || is_blank(next) || next == '#' ? p + len : nullptr;
}

// The stanza word of a line after an optional hook word: at exec or script,
// or null when the line is neither.
static const char *
command_stanza(const char *line)
{
	const char *p = skip_blanks(line);
	for (const char *hook : hooks) {
		const char *after = after_word(p, hook);
		if (after != nullptr) {
			p = skip_blanks(after);
			break;
		}
	}
	return after_word(p, "exec") || after_word(p, "script") ? p : nullptr;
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

static const char *
next_line(const char *p)
{
	const char *nl = strchr(p, '\n');
	return nl ? nl + 1 : p + strlen(p);
}

// The guest's job, for the messages of a refusal.
struct job_t {
	const char *path, *text;
};

[[noreturn]] static void
refuse(const job_t *job, const char *at, const char *why)
{
	int line = 1;
	for (const char *c = job->text; c < at; c++)
		line += *c == '\n';
	errx(1, "guest %s: line %d: %s; not converted", job->path, line, why);
}

// What the stanza lines read so far leave open for the next line, as far
// as Upstart may read on: a parenthesis not yet closed (counted outside
// quotes, and in an event expression once more inside them too, since a
// quoted parenthesis is a word that the expression may take for one) or a
// backslash at the line's end.
struct open_t {
	int depth, depth_quoted_too;
	bool continued, event;
};

static bool
is_open(const open_t *o)
{
	return o->depth > 0 || o->depth_quoted_too > 0 || o->continued;
}

static void
count_parenthesis(const job_t *job, const char *at, int *depth)
{
	*depth += *at == '(' ? 1 : -1;
	if (*depth < 0)
		refuse(job, at, "a parenthesis that closes none");
}

// Reads a stanza line that is neither exec nor script (a comment line
// too) into *o. What Upstart's reading past a line would hang on and is
// not known here is refused: a quote that its line does not close, a
// backslash anywhere but at the line's end, quotes, parentheses or a
// backslash in a comment behind a stanza.
static void
read_stanza_line(const job_t *job, const char *line, open_t *o)
{
	if (!is_open(o)) {
		const char *on = after_word(skip_blanks(line), "start");
		if (on == nullptr)
			on = after_word(skip_blanks(line), "stop");
		o->event = on != nullptr && after_word(skip_blanks(on), "on") != nullptr;
	}
	size_t len = strcspn(line, "\n");
	while (len > 0 && is_blank(line[len - 1]))
		len--;
	o->continued = len > 0 && line[len - 1] == '\\';
	if (*skip_blanks(line) == '#')
		return;
	char quote = 0;
	for (const char *c = line; c < line + len - o->continued; c++) {
		if (*c == '\\')
			refuse(job, c, "a backslash inside a stanza");
		if (quote != 0 && *c == quote)
			quote = 0;
		else if (quote == 0 && (*c == '"' || *c == '\''))
			quote = *c;
		else if (quote == 0 && *c == '#' && strcspn(c, "()\"'\\\n") < strcspn(c, "\n"))
			refuse(job, c, "a comment after a stanza that holds ( ) \" ' or \\");
		else if (quote == 0 && *c == '#')
			break;
		else if ((*c == '(' || *c == ')') && quote == 0) {
			count_parenthesis(job, c, &o->depth);
			count_parenthesis(job, c, &o->depth_quoted_too);
		} else if ((*c == '(' || *c == ')') && o->event) {
			count_parenthesis(job, c, &o->depth_quoted_too);
		}
	}
	if (quote != 0)
		refuse(job, line, "a quote that its line does not close");
}

// The wrapper and the guest's shell, ready for the shell's -c text.
static void
put_guest_shell(text_out *out, const char *root)
{
	char shell[4200];
	snprintf(shell, sizeof shell, "%s/bin/sh", root);
	put(out, wrapper_path);
	put(out, " ");
	put_sh_quoted(out, shell);
	put(out, " sh -e -c ");
}

// An exec stanza: the command (with its continued lines) goes to the
// guest's shell as Upstart would give it to its own: "exec COMMAND".
// Returns the line after it.
static const char *
put_exec(text_out *out, const char *root, const char *line, const char *stanza)
{
	put(out, line, (size_t)(stanza - line));
	put(out, "exec ");
	put_guest_shell(out, root);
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
	put_sh_quoted(out, command.buf, command.len);
	put(out, "\n");
	return p;
}

void
make_upstart_job(text_out *out, const char *root, const char *guest_path, const char *guest)
{
	const job_t job = {guest_path, guest};
	open_t open = {};
	put(out, "# ");
	put(out, wrap_marker);
	put(out, "\n# Made from the guest's job: its exec and script sections run with the "
	         "guest's\n# /bin/sh through the translator wrapper.\n");
	const char *p = guest;
	while (*p != '\0') {
		const char *stanza = command_stanza(p);
		if (stanza != nullptr && is_open(&open))
			refuse(&job, p,
			       "an exec or script stanza where Upstart may still read the stanza "
			       "before it");
		if (stanza == nullptr) {
			read_stanza_line(&job, p, &open);
			const char *next = next_line(p);
			put(out, p, (size_t)(next - p));
			if (next[-1] != '\n')
				put(out, "\n");
			p = next;
			continue;
		}
		if (after_word(stanza, "exec")) {
			p = put_exec(out, root, p, stanza);
			continue;
		}
		// A script section: its body, up to the end script line, is the
		// guest shell's text.
		const char *next = next_line(p);
		put(out, p, (size_t)(next - p));
		if (next[-1] != '\n')
			put(out, "\n");
		const char *body = next, *end = body;
		while (*end != '\0' && !ends_script(end))
			end = next_line(end);
		if (*end == '\0')
			errx(1, "a script section of the guest's job has no end script; not "
			        "converted");
		put(out, "\texec ");
		put_guest_shell(out, root);
		put_sh_quoted(out, body, (size_t)(end - body));
		put(out, "\n");
		next = next_line(end);
		put(out, end, (size_t)(next - end));
		if (next[-1] != '\n')
			put(out, "\n");
		p = next;
	}
}
