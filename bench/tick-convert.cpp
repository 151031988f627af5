// A trivial launcher converter for the relay benchmark: appends its
// argument and the time it started (CLOCK_MONOTONIC, ns) to the log named
// by its own path with ".log" added.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	char self[4096], log[4200], line[4200];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0 || argc < 2)
		return 1;
	self[n] = 0;
	snprintf(log, sizeof log, "%s.log", self);
	int len = snprintf(line, sizeof line, "%s %lld\n", argv[1],
	                   (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
	int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0 || write(fd, line, (size_t)len) != len)
		return 1;
	return close(fd) == 0 ? 0 : 1;
}
