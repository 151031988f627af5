// A stand-in for a guest image's launcher converter, installed as
// IMAGE-ROOT/.korvane/app-launcher-convert: "app-launcher-convert DIR/NAME"
// copies the launcher IMAGE-ROOT/DIR/NAME to /usr/share/applications/NAME
// with the command of every Exec= line run through the translator wrapper.
// The image root is found from the stand-in's own location. The wrapper
// takes a guest executable's host path and then its argv; the guest's env
// is that executable, so that the launcher's command is looked up on the
// guest's search path as the guest would.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#define WRAPPER "/opt/korvane/bin/hxr_wrapper"

static void
find_image_root(char *root, size_t size)
{
	ssize_t n = readlink("/proc/self/exe", root, size - 1);
	if (n <= 0)
		err(1, "/proc/self/exe");
	root[n] = 0;
	// Drop "/.korvane/app-launcher-convert".
	for (int i = 0; i < 2; i++) {
		char *slash = strrchr(root, '/');
		if (slash == nullptr)
			errx(1, "%s: not inside an image", root);
		*slash = 0;
	}
}

int
main(int argc, char **argv)
{
	if (argc != 2)
		errx(1, "usage: app-launcher-convert dir/name");
	const char *launcher = argv[1];
	const char *slash = strrchr(launcher, '/');
	const char *name = slash ? slash + 1 : launcher;

	char root[4096], from[8192], to[4096];
	find_image_root(root, sizeof root);
	snprintf(from, sizeof from, "%s/%s", root, launcher);
	snprintf(to, sizeof to, "/usr/share/applications/%s", name);

	FILE *in = fopen(from, "re");
	if (in == nullptr)
		err(1, "%s", from);
	FILE *out = fopen(to, "we");
	if (out == nullptr)
		err(1, "%s", to);
	char *line = nullptr;
	size_t cap = 0;
	ssize_t len;
	while ((len = getline(&line, &cap, in)) > 0) {
		size_t skip = 0;
		if (strncmp(line, "Exec=", 5) == 0) {
			fprintf(out, "Exec=" WRAPPER " %s/usr/bin/env /usr/bin/env ", root);
			skip = 5;
		}
		fwrite(line + skip, 1, (size_t)len - skip, out);
	}
	free(line);
	if (ferror(in) || fclose(out) != 0)
		err(1, "%s", to);
	fclose(in);
	return 0;
}
