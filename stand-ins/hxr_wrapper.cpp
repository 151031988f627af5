// A stand-in for the translator wrapper: "hxr_wrapper HOST-PATH ARGV0 ARGS..."
// runs the guest executable at HOST-PATH with the argument vector that
// follows (ARGV0 first) and ends with its exit code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int
main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: hxr_wrapper guest-executable argv0 [arg ...]\n");
		return 127;
	}
	execv(argv[1], argv + 2);
	fprintf(stderr, "hxr_wrapper: cannot run %s: %s\n", argv[1], strerror(errno));
	return 127;
}
