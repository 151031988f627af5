// The rule first: which line is a command line and where it is split. Then
// the stream that applies it to the whole input, looking closely only at
// the lines that may hold a key.
#include "prefixer.h"

#include "key_line_scan.h"

#include <cerrno>
#include <cstring>
#include <err.h>

namespace
{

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

// Always called with a literal text, so that the compiler turns each
// memcmp into a load and a compare of a few bytes instead of a call.
inline bool
has_at(const char *p, size_t room, const char *text, size_t n)
{
	return room >= n && memcmp(p, text, n) == 0;
}

} // namespace

bool
find_exec_key(const char *piece, size_t len, exec_split *split)
{
	size_t at = 0;
	while (at < len && is_blank(piece[at]))
		at++;

	// The keys are ExecStartPre, ExecStartPost, ExecStart, ExecReload and
	// ExecStop, the first that matches winning (so the two longer Start
	// keys before ExecStart); ExecStopPost is a command key of its own
	// that begins with ExecStop. That is the longest match:
	const char *k = piece + at;
	size_t room = len - at, key_len;
	if (has_at(k, room, "ExecStart", 9)) {
		key_len = 9;
		if (has_at(k + 9, room - 9, "Pre", 3))
			key_len = 12;
		else if (has_at(k + 9, room - 9, "Post", 4))
			key_len = 13;
	} else if (has_at(k, room, "ExecStop", 8)) {
		key_len = has_at(k + 8, room - 8, "Post", 4) ? 12 : 8;
	} else if (has_at(k, room, "ExecReload", 10)) {
		key_len = 10;
	} else {
		return false;
	}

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
	char out_block[1 << 16];
	size_t gathered;    // bytes in out_block
	const char *prefix; // the prefix command, with its space where it fitted
	size_t prefix_len;
	bool prefix_spaced;
};

void
hand_over(stream *s, const char *p, size_t n)
{
	if (n > 0 && fwrite_unlocked(p, 1, n, s->out) != n)
		err(1, "write error");
}

// Output is gathered here and handed to the stream a block at a time: a
// stream call for each piece of a rewritten line cost more than all the
// rest of the filter put together.
void
put(stream *s, const char *p, size_t n)
{
	if (s->gathered + n > sizeof s->out_block) {
		hand_over(s, s->out_block, s->gathered);
		s->gathered = 0;
		if (n >= sizeof s->out_block) {
			hand_over(s, p, n);
			return;
		}
	}
	memcpy(s->out_block + s->gathered, p, n);
	s->gathered += n;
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

// Moves pos over the whole lines in the buffer that cannot hold a key: to
// the next line that may, or else to the start of the last line begun in
// the buffer.
void
skip_plain_lines(stream *s)
{
	const char *p = s->buf + s->pos, *end = s->buf + s->have;
	if (p == end || may_hold_key(*p))
		return;
	const char *next = next_key_line(p, end);
	if (!next) {
		const char *last = static_cast<const char *>(memrchr(p, '\n', (size_t)(end - p)));
		if (!last)
			return;
		next = last + 1;
	}
	s->pos = (size_t)(next - s->buf);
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
prefix_line(stream *s)
{
	size_t len = first_piece(s);
	exec_split split;
	if (find_exec_key(s->buf + s->pos, len, &split)) {
		// Leading blanks before the key are dropped; without them the key
		// goes out with the unchanged bytes before it.
		if (split.key_at == 0) {
			put_pending(s, s->pos + split.value_at);
		} else {
			put_pending(s, s->pos);
			put(s, s->buf + s->pos + split.key_at, split.value_at - split.key_at);
		}
		put(s, s->prefix, s->prefix_len);
		if (!s->prefix_spaced)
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
	s.have = s.pos = s.unwritten = s.gathered = 0;
	s.ended = false;
	s.reader = reader;
	s.context = context;
	s.out = out;
	// The prefix command and its space in one piece where it fits: one
	// copy less for every command line (BENCHMARKS.md has what it saves).
	static char joined[4096];
	size_t prefix_len = strlen(prefix);
	s.prefix_spaced = prefix_len + 2 <= sizeof joined;
	if (s.prefix_spaced) {
		memcpy(joined, prefix, prefix_len + 1);
		joined[prefix_len] = ' ';
		joined[prefix_len + 1] = '\0';
		s.prefix = joined;
		s.prefix_len = prefix_len + 1;
	} else {
		s.prefix = prefix;
		s.prefix_len = prefix_len;
	}

	read_more(&s);
	while (s.pos < s.have) {
		skip_plain_lines(&s);
		if (s.pos == s.have)
			; // the buffer ended with a whole line
		else if (may_hold_key(s.buf[s.pos]))
			prefix_line(&s);
		else
			skip_line(&s); // one that goes on past the buffer
		if (s.pos == s.have && !s.ended)
			read_more(&s);
	}
	put_pending(&s, s.have);
	hand_over(&s, s.out_block, s.gathered);
}
