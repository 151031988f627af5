#include "key_line_scan.h"

// A build of the tests defines KORVANE_SCAN_PORTABLE to try the byte loop
// on a processor that has SSE2.
#if defined(__SSE2__) && !defined(KORVANE_SCAN_PORTABLE)
#define SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace
{

#if SCAN_SSE2
// A bit for each of the 16 bytes from p that is a line feed followed by a
// byte that may begin a key line; reads p[0] to p[16].
unsigned
key_line_starts(const char *p)
{
	const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
	const __m128i feeds = _mm_cmpeq_epi8(here, _mm_set1_epi8('\n'));
	const __m128i key_bytes =
	    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('E')),
	                              _mm_cmpeq_epi8(next, _mm_set1_epi8(' '))),
	                 _mm_cmpeq_epi8(next, _mm_set1_epi8('\t')));
	return (unsigned)_mm_movemask_epi8(_mm_and_si128(feeds, key_bytes));
}
#endif

} // namespace

// Lines of unit files are short and few begin with E or a blank, so this
// looks at 16 bytes at a time where it can: one memchr a line would cost
// more than all the rest of the filter.
const char *
next_key_line(const char *p, const char *end)
{
#if SCAN_SSE2
	// Without a branch on whether a chunk holds a line feed at all: about
	// half of them do, and a branch that cannot be predicted costs more
	// than the compares it would save.
	for (; end - p > 32; p += 32) {
		unsigned starts = key_line_starts(p) | key_line_starts(p + 16) << 16;
		if (starts != 0)
			return p + __builtin_ctz(starts) + 1;
	}
#endif
	for (; end - p > 1; p++)
		if (*p == '\n' && may_hold_key(p[1]))
			return p + 1;
	return nullptr;
}
