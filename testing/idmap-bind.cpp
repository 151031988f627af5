// idmap-bind FIRST SOURCE TARGET
//
// Binds the directory SOURCE at TARGET with its owners shifted: host user
// and group IDs 0..65535 are shown, and written, as FIRST+N. The tests'
// guest images take the machine's own /usr as the lower layer of an
// overlay; through such a bind their files belong to the guest's range of
// IDs as those of an image that korvane-image shifted, without a copy of
// the machine's /usr. For tests only: it is never installed.
#include "idmap.h"

#include <cstdio>
#include <cstdlib>
#include <err.h>

int
main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: idmap-bind FIRST SOURCE TARGET\n");
		return 2;
	}
	char *end;
	unsigned long first = strtoul(argv[1], &end, 0);
	if (*end != 0 || first == 0 || first > 0xffff0000UL)
		errx(2, "%s: not a first ID", argv[1]);
	if (!bind_shifted((unsigned)first, argv[2], argv[3]))
		err(1, "cannot bind %s at %s with its owners shifted", argv[2], argv[3]);
	return 0;
}
