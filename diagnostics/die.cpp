#include "die.h"
#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// The shape of the C library's assert message, so that both kinds of
// report read alike and name the place in the source.
static void
report_failed_condition(const char *condition, const char *file, unsigned line,
                        const char *function)
{
	fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
	        file, line, function, condition);
}

int
exec_failure_status(int error)
{
	return error == ENOENT || error == ENOTDIR ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN;
}

void
usage(const char *synopsis, int status)
{
	fprintf(status == 0 ? stdout : stderr, "%s\n", synopsis);
	exit(status);
}

void
missing_argument(const char *condition, const char *file, unsigned line, const char *function,
                 const char *synopsis)
{
	report_failed_condition(condition, file, line, function);
	usage(synopsis, EXIT_USAGE);
}

void
check_failed(const char *expr, const char *file, unsigned line, const char *function)
{
	report_failed_condition(expr, file, line, function);
	fflush(stderr);
	abort();
}
