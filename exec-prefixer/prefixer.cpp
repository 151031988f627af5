#include "prefixer.h"

#include <cerrno>
#include <cstring>
#include <err.h>

namespace
{

// Compared in this order, the first match wins: ExecStartPre and
// ExecStartPost must be tried before ExecStart, which begins both.
const struct {
	const char *text;
	size_t len;
} exec_keys[] = {
    {"ExecStartPre", 12}, {"ExecStartPost", 13}, {"ExecStart", 9},
    {"ExecReload", 10},   {"ExecStop", 8},
};

bool
is_blank(char c)
{
	return c == ' ' || c == '\t';
}

bool
is_separator(char c)
{
	return c == '-' || c == '=' || is_blank(c);
}

} // namespace

bool
find_exec_key(const char *piece, size_t len, exec_split *split)
{
	size_t at = 0;
	while (at < len && is_blank(piece[at]))
		at++;

	size_t key_len = 0;
	for (const auto &key : exec_keys) {
		if (len - at >= key.len && memcmp(piece + at, key.text, key.len) == 0) {
			key_len = key.len;
			break;
		}
	}
	if (key_len == 0)
		return false;
	// ExecStopPost is a command key of its own that begins with ExecStop.
	if (key_len == 8 && len - at >= 12 && memcmp(piece + at + 8, "Post", 4) == 0)
		key_len = 12;

	// A word that merely begins with a key (ExecStartFoo=) is not one.
	size_t after = at + key_len;
	if (after < len && piece[after] != '\n' && !is_separator(piece[after]))
		return false;

	while (after < len && is_separator(piece[after]))
		after++;
	split->key_at = at;
	split->key_len = key_len;
	split->value_at = after;
	return true;
}

namespace
{

// The one input buffer. A line is examined only in its first piece of at
// most EXEC_PIECE_MAX bytes, which always fits here whole.
struct stream {
	char buf[EXEC_PIECE_MAX + 1];
	size_t have;      // bytes read into buf
	size_t pos;       // next byte to look at
	size_t unwritten; // start of the bytes not yet passed to out
	bool ended;       // the reader said end of input
	exec_reader reader;
	void *context;
	FILE *out;
};

void
put(stream *s, const char *p, size_t n)
{
	if (n > 0 && fwrite_unlocked(p, 1, n, s->out) != n)
		err(1, "write error");
}

void
put_pending(stream *s, size_t upto)
{
	put(s, s->buf + s->unwritten, upto - s->unwritten);
	s->unwritten = upto;
}

// Makes room at the end of the buffer and reads more. The bytes from pos
// on are kept, moved to the front; everything before them is written out.
void
read_more(stream *s)
{
	put_pending(s, s->pos);
	memmove(s->buf, s->buf + s->pos, s->have - s->pos);
	s->have -= s->pos;
	s->pos = s->unwritten = 0;
	for (;;) {
		ssize_t n = s->reader(s->context, s->buf + s->have, sizeof s->buf - s->have);
		if (n > 0) {
			s->have += (size_t)n;
			return;
		}
		if (n == 0) {
			s->ended = true;
			return;
		}
		if (errno != EINTR)
			err(1, "read error");
	}
}

// Moves pos past the end of the current line, writing nothing new.
void
skip_line(stream *s)
{
	for (;;) {
		char *nl = static_cast<char *>(memchr(s->buf + s->pos, '\n', s->have - s->pos));
		if (nl) {
			s->pos = (size_t)(nl - s->buf) + 1;
			return;
		}
		s->pos = s->have;
		if (s->ended)
			return;
		read_more(s);
		if (s->have == 0)
			return;
	}
}

// The first piece of the line at pos, read whole into the buffer: up to
// and with its line feed, EXEC_PIECE_MAX bytes, or what is left.
size_t
first_piece(stream *s)
{
	for (;;) {
		size_t avail = s->have - s->pos;
		size_t limit = avail < EXEC_PIECE_MAX ? avail : (size_t)EXEC_PIECE_MAX;
		char *nl = static_cast<char *>(memchr(s->buf + s->pos, '\n', limit));
		if (nl)
			return (size_t)(nl - (s->buf + s->pos)) + 1;
		if (avail >= EXEC_PIECE_MAX || s->ended)
			return limit;
		read_more(s);
	}
}

void
prefix_line(stream *s, const char *prefix, size_t prefix_len)
{
	size_t len = first_piece(s);
	exec_split split;
	if (find_exec_key(s->buf + s->pos, len, &split)) {
		// Leading blanks before the key are dropped.
		put_pending(s, s->pos);
		put(s, s->buf + s->pos + split.key_at, split.value_at - split.key_at);
		put(s, prefix, prefix_len);
		put(s, " ", 1);
		s->unwritten = s->pos + split.value_at;
	}
	s->pos += len;
	// The rest of a longer line passes unchanged, however long it is.
	if (s->buf[s->pos - 1] != '\n')
		skip_line(s);
}

} // namespace

void
prefix_exec_lines(exec_reader reader, void *context, FILE *out, const char *prefix)
{
	// Static: one run at a time, and no 64 KiB on the stack.
	static stream s;
	s.have = s.pos = s.unwritten = 0;
	s.ended = false;
	s.reader = reader;
	s.context = context;
	s.out = out;
	size_t prefix_len = strlen(prefix);

	read_more(&s);
	while (s.pos < s.have) {
		char c = s.buf[s.pos];
		// Only a line that begins with a blank or an E can hold a key.
		if (c == 'E' || c == ' ' || c == '\t')
			prefix_line(&s, prefix, prefix_len);
		else
			skip_line(&s);
		if (s.pos == s.have && !s.ended)
			read_more(&s);
	}
	put_pending(&s, s.have);
}
