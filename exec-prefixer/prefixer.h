// The rewrite of exec-prefixer: where a unit-file line is split to put a
// prefix command in front of its command, and the copy of a whole stream.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// The longest piece of a line that is examined: lines are taken in pieces
// of at most this many bytes, and only the piece that begins a line can set
// a key.
enum { EXEC_PIECE_MAX = 65535 };

struct exec_split {
	size_t key_at;   // first byte of the key (after leading blanks)
	size_t key_len;  // length of the key as written out
	size_t value_at; // first byte after the separators
};

// Looks for a command key at the key position of the first piece of a line
// (len bytes, the line feed included where there is one). Returns false
// when the piece must be copied unchanged; otherwise the output is the key,
// the separators, the prefix command, one space and the rest of the piece
// from value_at.
bool find_exec_key(const char *piece, size_t len, exec_split *split);

// Where the input comes from: like read(2), a count of bytes, 0 at the end,
// -1 with errno on failure.
typedef ssize_t (*exec_reader)(void *context, char *into, size_t size);

// Copies the whole input to out, rewriting every command line. A failed
// read or write ends the process with a message and status 1.
void prefix_exec_lines(exec_reader reader, void *context, FILE *out, const char *prefix);
