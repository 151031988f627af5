// Finding the next line that may hold a command key, the one search that
// every byte of the input goes through. A vector scan where the processor
// has SSE2, a byte loop elsewhere; both give the same answers.
#pragma once

// Only a line that begins with a blank or an E can hold a key.
inline bool
may_hold_key(char first)
{
	return first == 'E' || first == ' ' || first == '\t';
}

// Finds in [p, end) the first line feed whose next byte, still before end,
// may begin a key line, and returns that next byte; null if there is none.
const char *next_key_line(const char *p, const char *end);
