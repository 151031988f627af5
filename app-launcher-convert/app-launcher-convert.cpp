// app-launcher-convert WATCHED-DIRECTORY/ENTRY-NAME
//
// The launcher converter of a guest image, installed as
// IMAGE/.korvane/app-launcher-convert: places a host copy of the guest's
// desktop launcher IMAGE/WATCHED-DIRECTORY/ENTRY-NAME in
// /usr/share/applications/ENTRY-NAME. The copy holds only the keys that
// launcher_convert knows, runs the guest's program through the image's
// guest-exec, points its paths into the image and carries the key
// X-Korvane-Guest-Image naming the image. The relay daemon starts it as
// root for names that a guest user may choose, so it reads only inside the
// image, only regular files of a sane size, and never replaces a host
// launcher that lacks the key or names another image.
#include "atomic_write.h"
#include "launcher_convert.h"
#include "launcher_marker.h"
#include "open_in_image.h"
#include "own_image_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define SELF_IN_IMAGE ".korvane/app-launcher-convert"
#define MENU_DIR "/usr/share/applications"
#define SUFFIX ".desktop"
// Far beyond any launcher a package ships, translations and all.
#define LAUNCHER_MAX 524288 // bytes: 512 KiB

static char image_root[4096]; // no slash at the end
static size_t image_root_len;
static const char *image_name;
static int root_fd = -1;
static const char *launcher_path; // as the guest names it, for messages

static char launcher[LAUNCHER_MAX + 1];
static size_t launcher_len;
static char converted[HOST_LAUNCHER_MAX];
static size_t converted_len;

[[noreturn]] static void
usage(FILE *to, int status)
{
	fprintf(to, "usage: app-launcher-convert watched-directory/entry-name\n");
	exit(status);
}

// ---- The image ----

// The image root is where this program lies, never what a caller says:
// IMAGE/.korvane/app-launcher-convert.
static void
find_image_root(void)
{
	image_root_len = find_own_image_root(SELF_IN_IMAGE, image_root, sizeof image_root) - 1;
	image_root[image_root_len] = 0; // the launcher's paths add their own slash
	for (size_t i = 0; i < image_root_len; i++)
		if ((unsigned char)image_root[i] < 0x20 || image_root[i] == 0x7f)
			errx(1, "the image root holds a control character");
	size_t name_len;
	image_name = image_name_of(image_root, image_root_len, &name_len);
	if (name_len == 0)
		errx(1, "the image root is /");
	root_fd = open(image_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		err(1, "%s", image_root);
}

// ---- The guest's launcher ----

static void
read_launcher(const char *guest_path)
{
	// Non-blocking, so that a FIFO cannot hold the converter (and with it
	// the daemon) until someone writes to it.
	int fd = open_in_image(root_fd, guest_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		err(1, "%s", guest_path);
	struct stat st;
	if (fstat(fd, &st) != 0)
		err(1, "%s", guest_path);
	if (!S_ISREG(st.st_mode))
		errx(1, "%s: not a regular file", guest_path);
	// The host copy is readable by every user: so must the guest's be.
	if ((st.st_mode & S_IROTH) == 0)
		errx(1, "%s: not readable by every user", guest_path);
	if (st.st_size > LAUNCHER_MAX)
		errx(1, "%s: larger than %d bytes", guest_path, LAUNCHER_MAX);
	ssize_t n;
	// One byte more than allowed: a file that grew meanwhile shows it.
	while (launcher_len <= LAUNCHER_MAX &&
	       (n = read(fd, launcher + launcher_len, sizeof launcher - launcher_len)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(1, "%s", guest_path);
		launcher_len += (size_t)n;
	}
	if (launcher_len > LAUNCHER_MAX)
		errx(1, "%s: larger than %d bytes", guest_path, LAUNCHER_MAX);
	close(fd);
}

// ---- The host copy ----

static void
report_dropped(const refusal *r)
{
	warn_dropped(launcher_path, r);
}

static void
convert(void)
{
	launcher_image image = {image_root, image_root_len, image_name, root_fd};
	launcher_out out = {converted, 0, sizeof converted, false};
	refusal why = {};
	if (!convert_launcher(&image, launcher, launcher_len, &out, &why, report_dropped))
		die_refused(launcher_path, &why);
	converted_len = out.len;
}

// ---- Placing the host copy ----

// Only a launcher made for this image is replaced, and one that appeared
// while the copy was written is left alone.
static bool
check_host_launcher(int menu, const char *dir, const char *name)
{
	host_launcher_t kind = host_launcher_kind(menu, name, image_name);
	if (kind == HOST_LAUNCHER_FOREIGN)
		errx(1, "%s/%s: not a launcher made for a guest (no %s key): left alone", dir, name,
		     GUEST_IMAGE_KEY);
	if (kind == HOST_LAUNCHER_OTHER_IMAGE)
		errx(1, "%s/%s: a launcher made for another guest image: left alone", dir, name);
	return kind != HOST_LAUNCHER_MISSING;
}

// Placed in one step, so that the menu never reads half a launcher.
static void
place(const char *name)
{
	int menu = open(MENU_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (menu < 0)
		err(1, "%s", MENU_DIR);
	write_atomically(menu, MENU_DIR, name, converted, converted_len, 0644, check_host_launcher);
	close(menu);
}

static bool
has_suffix(const char *s, const char *suffix)
{
	size_t n = strlen(s), m = strlen(suffix);
	return n >= m && strcmp(s + n - m, suffix) == 0;
}

// The entry name: what follows the last slash. Only a launcher's name is
// taken, and none that could not be one file name of the host's menu.
static const char *
entry_name(const char *arg)
{
	const char *slash = strrchr(arg, '/');
	const char *name = slash ? slash + 1 : arg;
	for (const char *c = name; *c; c++)
		if ((unsigned char)*c < 0x20 || *c == 0x7f)
			errx(1, "an entry name with a control character");
	if (!has_suffix(name, SUFFIX) || strlen(name) == strlen(SUFFIX))
		errx(1, "%s: not a launcher name (NAME" SUFFIX ")", name);
	return name;
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(stdout, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0)
		return printf("app-launcher-convert %s\n", KORVANE_VERSION), 0;
	if (argc != 2 || argv[1][0] == 0)
		usage(stderr, 2);
	const char *arg = argv[1];
	launcher_path = arg;
	const char *entry = entry_name(arg);
	find_image_root();
	read_launcher(arg);
	convert();
	// The menu's MIME cache is refreshed once for a burst of launchers, by
	// the host's korvane-menu-refresh.path, not here for each one.
	place(entry);
	return 0;
}
