// exec-prefixer PREFIX-COMMAND
//
// Copies a systemd unit file from standard input to standard output and
// puts PREFIX-COMMAND, then one space, in front of the command of every
// ExecStartPre, ExecStartPost, ExecStart, ExecReload, ExecStop and
// ExecStopPost line. Every other byte passes through unchanged.
#include "prefixer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

// Reported like a failed assertion, but a missing argument is a caller's
// mistake, not a broken invariant: no abort, no core file.
#define require_arg(cond)                                                                          \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n",                 \
			        program_invocation_short_name, __FILE__, __LINE__,                 \
			        __PRETTY_FUNCTION__, #cond);                                       \
			fprintf(stderr, "usage: exec-prefixer prefix-command\n");                  \
			exit(2);                                                                   \
		}                                                                                  \
	} while (0)

static ssize_t
read_stdin(void *, char *into, size_t size)
{
	return read(0, into, size);
}

int
main(int argc, char **argv)
{
	int arg = 1;
	require_arg(arg < argc);

	prefix_exec_lines(read_stdin, nullptr, stdout, argv[arg]);
	if (fflush(stdout) != 0 || ferror(stdout) != 0)
		err(1, "write error");
	return 0;
}
