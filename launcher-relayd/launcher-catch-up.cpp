// launcher-catch-up IMAGE-NAME WATCHED-DIRECTORY
//
// Brings the host's menu, /usr/share/applications, in step with one
// directory of a guest image, /opt/korvane/images/IMAGE-NAME/ followed by
// WATCHED-DIRECTORY: what changed there while launcher-relayd did not
// watch (stopped, upgraded, crashed, or its directory gone for a while).
//   - a guest launcher with no host copy, or a host copy older than it, is
//     handed to the image's launcher converter, as the daemon hands it;
//   - a host launcher marked for this image whose guest launcher is gone
//     is removed;
//   - a host file not marked for this image is never touched.
// The unit runs it once the daemon's watch is in place: a change that
// comes meanwhile reaches the daemon too. Converting a launcher twice is
// harmless (the converter replaces its copy in one rename); a removal is
// made only for a guest launcher found missing, and undone by a conversion
// when the guest launcher turns up right after.
#include "launcher_marker.h"
#include "open_in_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define USAGE "usage: launcher-catch-up image-name watched-directory\n"
#define IMAGES_DIR "/opt/korvane/images/"
#define MENU_DIR "/usr/share/applications"
#define SUFFIX ".desktop"

static const char *image_name;
static const char *watched_arg;
static char converter[4096];
static int root_fd = -1;  // the image root
static int guest_fd = -1; // the watched directory, resolved beneath the image root
static int menu_fd = -1;  // the host's menu

static unsigned converted, removed, failed;

[[noreturn]] static void
usage(FILE *to, int status)
{
	fputs(USAGE, to);
	if (to == stdout)
		fputs(
		    "\nBrings /usr/share/applications in step with the launchers of\n"
		    "/opt/korvane/images/image-name/watched-directory. See launcher-catch-up(8).\n",
		    stdout);
	exit(status);
}

[[noreturn]] static void
fail(const char *what)
{
	fprintf(stderr, "launcher-catch-up: %s: %s\n", what, strerror(errno));
	exit(1);
}

// The names the converter takes: NAME.desktop, no control character.
static bool
launcher_name(const char *name)
{
	size_t n = strlen(name), m = strlen(SUFFIX);
	if (n <= m || strcmp(name + n - m, SUFFIX) != 0)
		return false;
	for (const char *c = name; *c; c++)
		if ((unsigned char)*c < 0x20 || *c == 0x7f)
			return false;
	return true;
}

// An image name is one entry of the images directory, and the value of
// the host launchers' mark.
static void
open_image(void)
{
	if (image_name[0] == '\0' || strchr(image_name, '/') != nullptr ||
	    strcmp(image_name, ".") == 0 || strcmp(image_name, "..") == 0) {
		fprintf(stderr, "launcher-catch-up: %s: not an image name\n", image_name);
		exit(2);
	}
	char root[4096];
	if (snprintf(root, sizeof root, IMAGES_DIR "%s", image_name) >= (int)sizeof root ||
	    snprintf(converter, sizeof converter, "%s/.korvane/app-launcher-convert", root) >=
	        (int)sizeof converter) {
		errno = ENAMETOOLONG;
		fail(image_name);
	}
	root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		fail(root);
	// Read as the converter reads it: beneath the image root.
	guest_fd = open_in_image(root_fd, watched_arg, O_RDONLY | O_DIRECTORY);
	if (guest_fd < 0)
		fail(watched_arg);
	menu_fd = open(MENU_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (menu_fd < 0)
		fail(MENU_DIR);
}

// Whether the guest has an entry of that name that could be a launcher
// (anything but a directory), and its time: the later of the entry's own
// and, for a link, its target's in the image.
static bool
guest_launcher(const char *name, struct timespec *mtime)
{
	struct stat st;
	if (fstatat(guest_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
		return false;
	*mtime = st.st_mtim;
	if (S_ISLNK(st.st_mode)) {
		char path[4096 + 256];
		snprintf(path, sizeof path, "%s/%s", watched_arg, name);
		int fd = open_in_image(root_fd, path, O_PATH);
		struct stat target;
		if (fd >= 0 && fstat(fd, &target) == 0 &&
		    (target.st_mtim.tv_sec > mtime->tv_sec ||
		     (target.st_mtim.tv_sec == mtime->tv_sec &&
		      target.st_mtim.tv_nsec > mtime->tv_nsec)))
			*mtime = target.st_mtim;
		if (fd >= 0)
			close(fd);
	}
	return true;
}

static bool
older(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The image's converter with the argument the daemon would give it, waited
// for. Its own messages say why it failed.
static void
convert(const char *name, const char *why)
{
	fprintf(stderr, "converting launcher %s: %s\n", name, why);
	char arg[4096 + 256];
	snprintf(arg, sizeof arg, "%s/%s", watched_arg, name);
	char *const argv[] = {converter, arg, nullptr};
	pid_t pid;
	int rc = posix_spawn(&pid, converter, nullptr, nullptr, argv, environ);
	int status = 0;
	if (rc == 0)
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	else
		fprintf(stderr, "launcher-catch-up: %s: %s\n", converter, strerror(rc));
	if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		converted++;
	else
		failed++;
}

// A host launcher marked for this image goes when its guest launcher is
// gone. Should the guest launcher come back between the look and the
// removal, the daemon may have converted it before the removal: it is
// converted again.
static void
remove_if_gone(const char *name)
{
	struct timespec guest_time;
	if (!launcher_name(name) || guest_launcher(name, &guest_time) ||
	    host_launcher_kind(menu_fd, name, image_name) != HOST_LAUNCHER_MARKED)
		return;
	fprintf(stderr, "removing launcher %s: gone from the guest\n", name);
	if (unlinkat(menu_fd, name, 0) != 0 && errno != ENOENT) {
		fprintf(stderr, "launcher-catch-up: " MENU_DIR "/%s: %s\n", name, strerror(errno));
		failed++;
		return;
	}
	removed++;
	if (guest_launcher(name, &guest_time))
		convert(name, "back in the guest meanwhile");
}

static void
convert_if_behind(const char *name)
{
	struct timespec guest_time;
	if (!launcher_name(name) || !guest_launcher(name, &guest_time))
		return;
	switch (host_launcher_kind(menu_fd, name, image_name)) {
	case HOST_LAUNCHER_MISSING:
		convert(name, "no host copy");
		break;
	case HOST_LAUNCHER_MARKED: {
		struct stat host;
		if (fstatat(menu_fd, name, &host, AT_SYMLINK_NOFOLLOW) == 0 &&
		    older(host.st_mtim, guest_time))
			convert(name, "the host copy is older");
		break;
	}
	case HOST_LAUNCHER_OTHER_IMAGE:
		fprintf(stderr,
		        "leaving " MENU_DIR "/%s alone: a launcher made for another guest image\n",
		        name);
		break;
	case HOST_LAUNCHER_FOREIGN:
		fprintf(stderr, "leaving " MENU_DIR "/%s alone: not a launcher made for a guest\n",
		        name);
		break;
	}
}

// Calls each for every entry of the directory; dir_fd stays open.
static void
each_entry(int dir_fd, const char *what, void (*each)(const char *name))
{
	int fd = dup(dir_fd);
	DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
	if (dir == nullptr)
		fail(what);
	rewinddir(dir);
	errno = 0;
	for (struct dirent *d; (d = readdir(dir)) != nullptr; errno = 0)
		each(d->d_name);
	if (errno != 0)
		fail(what);
	closedir(dir);
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(stdout, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		puts("launcher-catch-up " KORVANE_VERSION);
		return fflush(stdout) == 0 && ferror(stdout) == 0 ? 0 : 1;
	}
	if (argc != 3 || argv[2][0] == '\0')
		usage(stderr, 2);
	image_name = argv[1];
	watched_arg = argv[2];
	open_image();

	each_entry(menu_fd, MENU_DIR, remove_if_gone);
	each_entry(guest_fd, watched_arg, convert_if_behind);
	fprintf(stderr, "launchers of %s caught up: %u converted, %u removed, %u failed\n",
	        image_name, converted, removed, failed);
	return 0;
}
