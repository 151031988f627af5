// exec-prefixer PREFIX-COMMAND
//
// Copies a systemd unit file from standard input to standard output and
// puts PREFIX-COMMAND, then one space, in front of the command of every
// ExecStartPre, ExecStartPost, ExecStart, ExecReload, ExecStop and
// ExecStopPost line. Every other byte passes through unchanged.
#include "die.h"
#include "prefixer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#define USAGE "usage: exec-prefixer prefix-command"

// A first try by hand, --help or --version as the only argument, gets an
// answer instead of a filter that waits on the terminal. No caller passes
// either word as a prefix command.
static void
answer_first_try(int argc, char **argv)
{
	if (argc != 2)
		return;
	if (strcmp(argv[1], "--help") == 0)
		fputs(USAGE
		      "\n"
		      "\n"
		      "Copies a systemd unit from standard input to standard output and puts\n"
		      "prefix-command, then one space, in front of the command of every\n"
		      "ExecStartPre, ExecStartPost, ExecStart, ExecReload, ExecStop and\n"
		      "ExecStopPost line. See exec-prefixer(1).\n",
		      stdout);
	else if (strcmp(argv[1], "--version") == 0)
		fputs("exec-prefixer " KORVANE_VERSION "\n", stdout);
	else
		return;
	if (fflush(stdout) != 0 || ferror(stdout) != 0)
		err(1, "write error");
	exit(0);
}

static ssize_t
read_stdin(void *, char *into, size_t size)
{
	return read(0, into, size);
}

int
main(int argc, char **argv)
{
	answer_first_try(argc, argv);
	int arg = 1;
	require_arg(arg < argc, USAGE);

	prefix_exec_lines(read_stdin, nullptr, stdout, argv[arg]);
	if (fflush(stdout) != 0 || ferror(stdout) != 0)
		err(1, "write error");
	return 0;
}
