// The floor of a front end that forwards: a program that does nothing but
// replace itself with the host tool, as a front end finally does.
#include <unistd.h>

int
main(int, char **argv)
{
	execv("/usr/sbin/service", argv);
	return 127;
}
