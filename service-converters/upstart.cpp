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
make_upstart_job(text_out *out, const char *root, const char *guest)
{
	put(out, "# ");
	put(out, wrap_marker);
	put(out, "\n# Made from the guest's job: its exec and script sections run with the "
	         "guest's\n# /bin/sh through the translator wrapper.\n");
	const char *p = guest;
	while (*p != '\0') {
		const char *stanza = command_stanza(p);
		if (stanza == nullptr) {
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
