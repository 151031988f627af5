// exec-prefixer PREFIX-COMMAND
//
// Copies a systemd unit file from standard input to standard output and
// puts PREFIX-COMMAND, then one space, in front of the command of every
// ExecStartPre, ExecStartPost, ExecStart, ExecReload, ExecStop and
// ExecStopPost line. Every other byte passes through unchanged.
#include "exec_key.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

// Reported like a failed assertion, but a missing argument is a caller's
// mistake, not a broken invariant: no abort, no core file.
#define require_arg(cond)                                                                          \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n",                 \
			        program_invocation_short_name, __FILE__, __LINE__,                 \
			        __PRETTY_FUNCTION__, #cond);                                       \
			fprintf(stderr, "usage: exec-prefixer prefix-command\n");                  \
			exit(2);                                                                   \
		}                                                                                  \
	} while (0)

// The one input buffer. A line is examined only in its first piece of at
// most EXEC_PIECE_MAX bytes, which always fits here whole.
static char buf[EXEC_PIECE_MAX + 1];
static size_t have;      // bytes read into buf
static size_t pos;       // next byte to look at
static size_t unwritten; // start of the bytes not yet passed to stdout
static bool input_ended;

static void
put(const char *p, size_t n)
{
	if (n > 0 && fwrite_unlocked(p, 1, n, stdout) != n)
		err(1, "write error");
}

static void
put_pending(size_t upto)
{
	put(buf + unwritten, upto - unwritten);
	unwritten = upto;
}

// Makes room at the end of the buffer and reads more. The bytes from pos
// on are kept, moved to the front; everything before them is written out.
static void
read_more(void)
{
	put_pending(pos);
	memmove(buf, buf + pos, have - pos);
	have -= pos;
	pos = unwritten = 0;
	for (;;) {
		ssize_t n = read(0, buf + have, sizeof buf - have);
		if (n > 0) {
			have += (size_t)n;
			return;
		}
		if (n == 0) {
			input_ended = true;
			return;
		}
		if (errno != EINTR)
			err(1, "read error");
	}
}

// Moves pos past the end of the current line, writing nothing new.
static void
skip_line(void)
{
	for (;;) {
		char *nl = static_cast<char *>(memchr(buf + pos, '\n', have - pos));
		if (nl) {
			pos = (size_t)(nl - buf) + 1;
			return;
		}
		pos = have;
		if (input_ended)
			return;
		read_more();
		if (have == 0)
			return;
	}
}

// The first piece of the line at pos, read whole into the buffer: up to
// and with its line feed, EXEC_PIECE_MAX bytes, or what is left.
static size_t
first_piece(void)
{
	for (;;) {
		size_t avail = have - pos;
		size_t limit = avail < EXEC_PIECE_MAX ? avail : (size_t)EXEC_PIECE_MAX;
		char *nl = static_cast<char *>(memchr(buf + pos, '\n', limit));
		if (nl)
			return (size_t)(nl - (buf + pos)) + 1;
		if (avail >= EXEC_PIECE_MAX || input_ended)
			return limit;
		read_more();
	}
}

static void
prefix_line(const char *prefix, size_t prefix_len)
{
	size_t len = first_piece();
	exec_split split;
	if (find_exec_key(buf + pos, len, &split)) {
		// Leading blanks before the key are dropped.
		put_pending(pos);
		put(buf + pos + split.key_at, split.value_at - split.key_at);
		put(prefix, prefix_len);
		put(" ", 1);
		unwritten = pos + split.value_at;
	}
	pos += len;
	// The rest of a longer line passes unchanged, however long it is.
	if (buf[pos - 1] != '\n')
		skip_line();
}

int
main(int argc, char **argv)
{
	int arg = 1;
	require_arg(arg < argc);
	const char *prefix = argv[arg];
	size_t prefix_len = strlen(prefix);

	static char out_buf[1 << 16];
	setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);

	read_more();
	while (pos < have) {
		char c = buf[pos];
		// Only a line that begins with a blank or an E can hold a key.
		if (c == 'E' || c == ' ' || c == '\t')
			prefix_line(prefix, prefix_len);
		else
			skip_line();
		if (pos == have && !input_ended)
			read_more();
	}
	put_pending(have);
	if (fflush(stdout) != 0 || ferror(stdout))
		err(1, "write error");
	return 0;
}
