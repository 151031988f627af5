// The limit for a line filter: read a block, find every line feed in it
// with memchr, write the block out. Nothing a filter does can cost less.
#include <cstring>
#include <unistd.h>

int
main()
{
	static char buf[1 << 16];
	// volatile: the count is what makes every byte be looked at.
	volatile size_t lines = 0;
	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n <= 0)
			return n < 0 ? 1 : 0;
		for (const char *p = buf, *end = buf + n;
		     (p = static_cast<const char *>(memchr(p, '\n', end - p))) != nullptr; p++)
			lines++;
		if (write(1, buf, n) != n)
			return 1;
	}
}
