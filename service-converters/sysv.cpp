#include "convert.h"

#include <cstdio>
#include <cstring>
#include <err.h>

static const char lsb_begin[] = "### BEGIN INIT INFO";
static const char lsb_end[] = "### END INIT INFO";

// The line that starts at p, without its line feed.
static size_t
line_length(const char *p)
{
	return strcspn(p, "\n");
}

static bool
is_line(const char *p, size_t len, const char *text)
{
	while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t' || p[len - 1] == '\r'))
		len--;
	return len == strlen(text) && memcmp(p, text, len) == 0;
}

// The LSB header block of the guest script, its first and last line
// included, put to out as it is: comment lines only, so nothing of it runs.
static void
put_lsb_header(text_out *out, const char *guest_path, const char *guest)
{
	const char *p = guest;
	while (*p != '\0' && !is_line(p, line_length(p), lsb_begin))
		p += line_length(p) + (p[line_length(p)] == '\n');
	if (*p == '\0')
		errx(1, "guest %s has no LSB header (%s); not converted", guest_path, lsb_begin);
	for (;;) {
		size_t len = line_length(p);
		if (p[0] != '#')
			errx(1,
			     "guest %s: its LSB header holds a line that is no comment; not "
			     "converted",
			     guest_path);
		put(out, p, len);
		put(out, "\n");
		if (is_line(p, len, lsb_end))
			return;
		if (p[len] == '\0')
			errx(1, "guest %s: its LSB header has no end (%s); not converted",
			     guest_path, lsb_end);
		p += len + 1;
	}
}

void
make_sysv_script(text_out *out, const char *root, const char *guest_path, const char *guest)
{
	put(out, "#!/bin/sh\n# ");
	put(out, wrap_marker);
	put(out, "\n# Made from the guest's init script, which runs with the guest's /bin/sh\n"
	         "# through the translator wrapper.\n");
	put_lsb_header(out, guest_path, guest);
	put(out, "exec ");
	put(out, wrapper_path);
	put(out, " ");
	char shell[4200];
	snprintf(shell, sizeof shell, "%s/bin/sh", root);
	put_sh_quoted(out, shell);
	put(out, " sh ");
	put_sh_quoted(out, guest_path);
	put(out, " \"$@\"\n");
}
