/*
 * Reports a failed check in assert's format (program, file, line, function, expression), then
 * aborts.
 */
#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void
check_failed(const char *expr, const char *file, unsigned line, const char *function)
{
	fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
	        file, line, function, expr);
	// The message is flushed before abort ends the process.
	fflush(stderr);
	abort();
}
