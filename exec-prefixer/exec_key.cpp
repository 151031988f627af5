#include "exec_key.h"

#include <cstring>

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
