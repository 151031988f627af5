// How a program of this project ends when it cannot go on, one way for each
// kind of failure:
//
// - a failed system call or a refusal: err/errx/warnx of <err.h>, status 1
//   unless the program's page gives another;
// - a wrong command line: usage(), status 2;
// - a missing argument that the caller must give: require_arg(), reported
//   like a failed assertion (file, line, function, condition) so that it can
//   be found in the source, then the usage, status 2; no abort, since it is
//   the caller's mistake and not a broken invariant;
// - a program that runs another and cannot: EXIT_NOT_FOUND or
//   EXIT_CANNOT_RUN, as the shells have them;
// - a broken invariant: check(), which stays on in every build type and
//   aborts.
#pragma once

// The status of a wrong command line, as the shells' builtins have it.
#define EXIT_USAGE 2

// For a program that starts another in its place, as the shells and env(1)
// have it: 127 when there is nothing to run, 126 when it is there and
// cannot be run. A caller tells a missing program from a broken one.
#define EXIT_NOT_FOUND 127
#define EXIT_CANNOT_RUN 126

// The status for an exec that failed with error.
int exec_failure_status(int error);

// Writes synopsis and a line feed, to standard output for status 0 (an
// answer to --help) and to standard error otherwise, and ends with status.
[[noreturn]] void usage(const char *synopsis, int status);

[[noreturn]] void missing_argument(const char *condition, const char *file, unsigned line,
                                   const char *function, const char *synopsis);

#define require_arg(cond, synopsis)                                                                \
	((cond) ? (void)0                                                                          \
	        : missing_argument(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__, synopsis))
