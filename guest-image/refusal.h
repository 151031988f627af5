// Why a guest file is not converted, as a value: the readers and builders
// of guest files are pure functions that return it, so that a fuzzer can
// call them, and only the program's main ends the process with it.
#pragma once

#include <cstddef>

// The guest file's line (0 for the file as a whole), the key or stanza it
// stands on (empty for none) and the reason.
struct refusal {
	int line;
	char key[64];
	char why[256];
};
// Fills r and returns false, so that a text builder can end with
// "return refuse(...)". key is taken up to key_len bytes.
bool refuse(refusal *r, int line, const char *key, size_t key_len, const char *why, ...)
    __attribute__((format(printf, 5, 6)));
// Ends the process with r as the one line that says so about guest_path:
// "guest PATH: line N: KEY: WHY; not converted".
[[noreturn]] void die_refused(const char *guest_path, const refusal *r);
// The same line for a key or group that is left out of the host file while
// the rest is converted: "guest PATH: line N: KEY: WHY; dropped".
void warn_dropped(const char *guest_path, const refusal *r);
