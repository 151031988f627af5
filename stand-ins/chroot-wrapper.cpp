// A stand-in for the translator wrapper that runs the guest program inside
// its image, as the real translator does, for the walk-through:
//
//   hxr_wrapper HOST-PATH ARGV0 [ARG ...]
//
// HOST-PATH is the guest executable as the host sees it,
// /opt/korvane/images/NAME/GUEST-PATH (the bridge writes it with two
// slashes at the seam). The wrapper changes its root to the image
// /opt/korvane/images/NAME and executes GUEST-PATH there with the argument
// vector ARGV0 ARG ..., so that the guest's own shell, perl and libraries
// run it, and its exit code is the wrapper's.
//
// The image is taken from the executable's host path, never from
// KORVANE_IMAGE_NAME: the host definitions that the converters write are
// run by the host's `service`, which clears the environment, and the path
// names the image on every road.
#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

#define IMAGES_DIR "/opt/korvane/images/"

// Splits HOST-PATH into the image root and the guest path inside it; the
// guest path keeps a single leading slash. False when HOST-PATH does not
// lie in an image.
static bool
split_host_path(const char *host_path, char *root, size_t root_size, const char **guest_path)
{
	size_t dir_len = strlen(IMAGES_DIR);
	if (strncmp(host_path, IMAGES_DIR, dir_len) != 0)
		return false;
	const char *name = host_path + dir_len;
	const char *slash = strchr(name, '/');
	size_t name_len = slash ? (size_t)(slash - name) : 0;
	if (name_len == 0 || (name_len == 1 && name[0] == '.') ||
	    (name_len == 2 && strncmp(name, "..", 2) == 0))
		return false;
	if (dir_len + name_len >= root_size)
		return false;
	memcpy(root, host_path, dir_len + name_len);
	root[dir_len + name_len] = 0;
	while (slash[1] == '/')
		slash++;
	*guest_path = slash;
	return slash[1] != 0;
}

int
main(int argc, char **argv)
{
	if (argc < 3)
		errx(127, "usage: hxr_wrapper /opt/korvane/images/NAME/PATH argv0 [arg ...]");
	char root[4096];
	const char *guest_path;
	if (!split_host_path(argv[1], root, sizeof root, &guest_path))
		errx(127, "%s: not a program inside %sNAME/", argv[1], IMAGES_DIR);
	if (chroot(root) != 0)
		err(127, "cannot change root to %s", root);
	if (chdir("/") != 0)
		err(127, "cannot change directory to / in %s", root);
	execv(guest_path, argv + 2);
	err(127, "cannot run %s in %s", guest_path, root);
}
