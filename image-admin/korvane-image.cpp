// korvane-image create|install|shell|check|list|delegation|remove|tidy|give-ids|destroy
//
// The administrator's command for the guest images of this host: puts the
// integration (front ends, converters and cleaners, guest-exec, the
// launcher converter and the route's guest end) into an image, checks an
// image as a set-user-ID front end would before it acts as root, lists
// what was made on the host for the guests, sets the delegation switch and
// takes the integration out again. An image's files are its guest's IDs,
// a range of host IDs of the image's own (guest_ids.h), which install
// gives it once. It runs as root and works on files that
// a guest's root may have planted: every name inside an image is opened
// beneath the image root, never through a link, and nothing is replaced
// that the command did not make.
#include "admin_text.h"
#include "atomic_write.h"
#include "binfmt_rules.h"
#include "definitions.h"
#include "diverted_tools.h"
#include "frontend_layout.h"
#include "guest_facts.h"
#include "guest_ids.h"
#include "guest_search_path.h"
#include "init_systems.h"
#include "launcher_marker.h"
#include "open_in_image.h"
#include "route_wire.h"
#include "trusted_path.h"
#include "upstart_text.h"
#include "wrap_marker.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define CONF_FILE "/etc/korvane-guest.conf"
#define WRAPPER_PATH "/opt/korvane/bin/hxr_wrapper"
#define MENU_DIR "/usr/share/applications"
#define SYSTEMCTL "/usr/bin/systemctl"
#define DESKTOP_DATABASE "/usr/bin/update-desktop-database"
#define ROUTE_PROGRAM ".korvane/svcbridge-route"
#define ROUTE_LINK_TARGET "../../../" ROUTE_PROGRAM
#define ROUTE_LINK_DIR "usr/local/sbin"
// Where Debian puts the guest's own invoke-rc.d, update-rc.d and service,
// which install diverts: the route's link stands there in their place.
#define DIVERTED_DIR "usr/sbin"
#define DIVERTED_LINK_TARGET "../.." ROUTE_PROGRAM_GUEST_PATH
#define GUEST_DPKG_DIVERT "/usr/bin/dpkg-divert"
#define GUEST_DPKG_STATUS "/var/lib/dpkg/status"
#define GUEST_DIVERSIONS "/var/lib/dpkg/diversions"
// What install was asked for, a file an image, on the host: the guest's
// root, who may write anything in the image, must not decide it.
#define RECORD_DIR "/var/lib/korvane"

#define USAGE                                                                                      \
	"usage: korvane-image create NAME [--suite SUITE] [--arch ARCH]\n"                         \
	"       korvane-image install NAME [--setuid|--no-setuid] [--translator] [--enable]\n"     \
	"       korvane-image shell NAME [--user USER] [-- COMMAND [ARGUMENT...]]\n"               \
	"       korvane-image check NAME\n"                                                        \
	"       korvane-image list [NAME]\n"                                                       \
	"       korvane-image delegation on|off [--stop-units]\n"                                  \
	"       korvane-image remove NAME [--clean-host]\n"                                        \
	"       korvane-image tidy NAME\n"                                                         \
	"       korvane-image give-ids NAME\n"                                                     \
	"       korvane-image destroy NAME --yes\n"                                                \
	"       korvane-image --help | --version\n"

#define HELP                                                                                       \
	"NAME is an image's directory name in " ROUTE_IMAGES_DIR ".\n"                             \
	"  create        make the image with debootstrap from the host's Debian mirror\n"          \
	"    --suite     the Debian release (default: the host's)\n"                               \
	"    --arch      the architecture (default: the host's; another one runs through\n"        \
	"                the translator and needs qemu-user-static)\n"                             \
	"  install       put the front ends, converters, cleaners, guest-exec, the launcher\n"     \
	"                converter and the route into the image, and (a guest with dpkg)\n"        \
	"                divert its own invoke-rc.d, update-rc.d and service to the route;\n"      \
	"                a second install adds its options to those of the first and says\n"       \
	"                what it changed\n"                                                        \
	"    --setuid    front ends set-user-ID root: guest users who are not root may ask\n"      \
	"    --no-setuid front ends without it: only the guest's root may ask\n"                   \
	"    --translator  link qemu-translator as " WRAPPER_PATH "\n"                             \
	"    --enable    enable and start the route's socket, svcbridge-routed@NAME.socket,\n"     \
	"                and korvane-tidy@NAME.path\n"                                             \
	"  shell         the guest's login shell, or COMMAND, inside the image (as the\n"          \
	"                guest's root), with a login environment; its exit status\n"               \
	"    --user      as this user of the guest's instead (name or number)\n"                   \
	"  check         every check of a set-user-ID front end, the translator, the\n"            \
	"                delegation switch, the route and the converters log, with fixes\n"        \
	"  list          the host definitions and launchers made for guests\n"                     \
	"  delegation    set the switch in " CONF_FILE "\n"                                        \
	"    --stop-units  with off: stop and disable the units made for guests\n"                 \
	"  remove        take the integration out of the image, give the guest its own\n"          \
	"                tools back, disable its units\n"                                          \
	"    --clean-host  remove the host definitions and launchers made for it too\n"            \
	"  tidy          stop, disable and remove the host definitions made for the image\n"       \
	"                whose guest original is gone (korvane-tidy@NAME.path runs it\n"           \
	"                whenever the guest's definition folders change)\n"                        \
	"  give-ids      give the image its range of host IDs and its files the guest's IDs\n"     \
	"                in it, once (install and create do it first)\n"                           \
	"  destroy       delete the image, after remove --clean-host\n"                            \
	"    --yes       confirms it\n"                                                            \
	"The front ends installed in an image (invoke-rc.d, update-rc.d, service) take\n"          \
	"their role from their name and the tools' own command lines: they have no\n"              \
	"options of their own. See korvane-image(8) and korvane(7).\n"

enum { PATH_SIZE = 4096, TEXT_MAX = 4 * 1024 * 1024, IMAGE_NAME_MAX = 256 };

// Where the programs that go into images are looked for: where this build
// installs them, then where a package or a local install puts them.
static const char *const programs_dirs[] = {KORVANE_LIBEXEC_DIR "/", "/usr/libexec/korvane/",
                                            "/usr/local/libexec/korvane/"};
static const char *programs_dir;

static const char *image_name;
static char image_path[sizeof ROUTE_IMAGES_DIR + IMAGE_NAME_MAX];
// The exit status so far: a step that fails makes it 1 and the next goes on
// where it may.
static int status;

[[noreturn]] static void
usage(int code)
{
	fputs(USAGE, code == 0 ? stdout : stderr);
	if (code == 0)
		fputs(HELP, stdout);
	exit(code);
}

// A step that failed: said on standard error, and the status becomes 1.
#define failed(...) ((void)(warnx(__VA_ARGS__), status = 1))

static bool
systemd_runs()
{
	struct stat st;
	return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a host program with a fixed environment and waits for it; true when
// it exited with status 0.
static bool
run(const char *const argv[])
{
	static char *const envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
	                             const_cast<char *>("LC_ALL=C"), nullptr};
	fflush(nullptr);
	pid_t pid;
	int e = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), envp);
	if (e != 0) {
		errno = e;
		warn("%s", argv[0]);
		return false;
	}
	int st;
	while (waitpid(pid, &st, 0) == -1)
		if (errno != EINTR)
			return false;
	return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

static bool
systemctl(const char *verb, const char *flag, const char *unit)
{
	const char *argv[] = {SYSTEMCTL, verb, flag, unit, nullptr};
	if (flag == nullptr)
		argv[2] = unit, argv[3] = nullptr;
	return run(argv);
}

// Reads a whole small file open at fd into text (size bytes), zero-ended;
// false when it is larger or cannot be read.
static bool
read_text(int fd, char *text, size_t size, size_t *len)
{
	*len = 0;
	for (;;) {
		ssize_t n = read(fd, text + *len, size - 1 - *len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		*len += (size_t)n;
		if (*len == size - 1)
			return false;
	}
	text[*len] = '\0';
	return true;
}

// Opens dir/name for reading when it is a regular file, never a link and
// never blocking on a FIFO; -1 otherwise.
static int
open_regular(int dir_fd, const char *name)
{
	int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	if (fd != -1 && (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode))) {
		close(fd);
		return -1;
	}
	return fd;
}

// ---- the image and its directories

// The image's root, open as a directory: never a link.
static int
open_image_root()
{
	int fd = open(image_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		err(1, "%s", image_path);
	return fd;
}

// The directory name beneath dir_fd, made (mode 0755, root's) when missing.
// A link or anything else than a directory in its place is refused. With
// trusted set, it must be root's alone.
static int
enter_dir(int dir_fd, const char *shown, const char *name, bool trusted)
{
	if (mkdirat(dir_fd, name, 0755) == -1 && errno != EEXIST)
		err(1, "cannot make %s/%s", shown, name);
	int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		err(1, "%s/%s: not a directory (or a link); left as it is", shown, name);
	struct stat st;
	const char *why = fstat(fd, &st) == 0 ? distrust(&st, S_IFDIR) : "cannot be examined";
	if (trusted && why != nullptr)
		errx(1, "refusing --setuid: %s/%s %s", shown, name, why);
	return fd;
}

// ---- install

// A directory of the guest's beneath dir_fd, made when missing as the
// guest's root's, as the image's other files are.
static int
enter_guest_dir(int dir_fd, const char *shown, const char *name, const id_range &r)
{
	if (mkdirat(dir_fd, name, 0755) == 0 &&
	    fchownat(dir_fd, name, r.first, r.first, AT_SYMLINK_NOFOLLOW) == -1)
		err(1, "cannot give %s/%s the guest's IDs", shown, name);
	return enter_dir(dir_fd, shown, name, false);
}

// The image's files as its guest's IDs (see guest_ids.h): a step of
// install, create and give-ids. True when anything changed.
static bool
give_ids(int root)
{
	bool refused = false;
	bool changed = give_guest_ids(image_name, image_path, root, &refused);
	if (refused)
		status = 1;
	return changed;
}

// Whether the entry tool of the directory dir_fd is the route's link.
static bool
is_route_link(int dir_fd, const char *tool)
{
	char target[sizeof ROUTE_LINK_TARGET + 1];
	ssize_t n = dir_fd == -1 ? -1 : readlinkat(dir_fd, tool, target, sizeof target);
	return n == (ssize_t)sizeof ROUTE_LINK_TARGET - 1 &&
	       memcmp(target, ROUTE_LINK_TARGET, (size_t)n) == 0;
}

// Whether dir/name is already the copy that install would make: the same
// bytes, root's, with the mode asked for and one link.
static bool
same_copy(int in, int dir_fd, const char *name, mode_t mode)
{
	int fd = open_regular(dir_fd, name);
	struct stat have, want;
	bool same = fd != -1 && fstat(fd, &have) == 0 && fstat(in, &want) == 0 &&
	            have.st_uid == 0 && have.st_gid == 0 && (have.st_mode & 07777) == mode &&
	            have.st_nlink == 1 && have.st_size == want.st_size;
	static char a[65536], b[65536];
	for (ssize_t n; same && (n = pread(in, a, sizeof a, lseek(fd, 0, SEEK_CUR))) > 0;)
		same = read(fd, b, (size_t)n) == n && memcmp(a, b, (size_t)n) == 0;
	if (fd != -1)
		close(fd);
	return same;
}

// Copies the program from the package's folder into dir as name, through a
// new file renamed over the old one, so that a front end being run is never
// seen half written. A set-user-ID mode is set after the owner, which
// would clear it. A copy that is already as asked stays; true when the
// file changed.
static bool
install_program(const char *program, int dir_fd, const char *shown, const char *name, mode_t mode)
{
	char source[PATH_SIZE], tmp[256];
	snprintf(source, sizeof source, "%s%s", programs_dir, program);
	int in = open(source, O_RDONLY | O_CLOEXEC);
	if (in == -1)
		err(1, "%s", source);
	if (same_copy(in, dir_fd, name, mode)) {
		close(in);
		return false;
	}
	snprintf(tmp, sizeof tmp, ".%s.korvane-image", name);
	unlinkat(dir_fd, tmp, 0); // a leftover of a run that was cut short
	int out = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
	if (out == -1)
		err(1, "%s/%s", shown, tmp);
	char buf[65536];
	ssize_t n;
	while ((n = read(in, buf, sizeof buf)) > 0)
		if (write(out, buf, (size_t)n) != n)
			err(1, "%s/%s", shown, tmp);
	if (n < 0 || fchown(out, 0, 0) == -1 || fchmod(out, mode) == -1 || fsync(out) == -1)
		err(1, "%s/%s", shown, tmp);
	close(in);
	close(out);
	if (renameat(dir_fd, tmp, dir_fd, name) == -1)
		err(1, "cannot put %s/%s in place", shown, name);
	printf("%s/%s (%s, mode %o)\n", shown, name, program, (unsigned)mode);
	return true;
}

// The route's links in the guest's /usr/local/sbin, which its search path
// looks at before /usr/sbin and which no Debian package ships into. A file
// of a tool's name that is not such a link is the guest's: left alone.
static bool
install_route_links(int root_fd, const id_range &r)
{
	char shown[PATH_SIZE];
	int usr = enter_guest_dir(root_fd, image_path, "usr", r);
	snprintf(shown, sizeof shown, "%s/usr", image_path);
	int local = enter_guest_dir(usr, shown, "local", r);
	snprintf(shown, sizeof shown, "%s/usr/local", image_path);
	int sbin = enter_guest_dir(local, shown, "sbin", r);
	snprintf(shown, sizeof shown, "%s/" ROUTE_LINK_DIR, image_path);
	bool changed = false;
	for (const char *tool : frontend_names) {
		char target[PATH_SIZE];
		ssize_t n = readlinkat(sbin, tool, target, sizeof target - 1);
		bool made = false;
		if (n == -1 && errno == ENOENT && symlinkat(ROUTE_LINK_TARGET, sbin, tool) == 0) {
			n = (ssize_t)strlen(strcpy(target, ROUTE_LINK_TARGET)), made = true;
			// The guest's own, as the rest of its files.
			if (fchownat(sbin, tool, r.first, r.first, AT_SYMLINK_NOFOLLOW) == -1)
				failed("cannot give %s/%s the guest's IDs: %s", shown, tool,
				       strerror(errno));
		}
		if (n >= 0)
			target[n] = '\0';
		if (n < 0 || strcmp(target, ROUTE_LINK_TARGET) != 0) {
			failed("%s/%s is there and is not the route's link; it is left as it is",
			       shown, tool);
			continue;
		}
		if (made)
			printf("%s/%s -> %s\n", shown, tool, ROUTE_LINK_TARGET);
		changed = changed || made;
	}
	close(sbin);
	close(local);
	close(usr);
	return changed;
}

// ---- the guest's own tools diverted to the route
//
// The links in /usr/local/sbin reach only the callers whose search path
// looks there first: sudo's secure_path, a crontab's PATH, a script that
// sets its own and a maintainer script that names /usr/sbin/invoke-rc.d
// would run the guest's own tool, and no host definition would be made.
// So the guest's dpkg moves each tool aside (a local diversion with a
// rename, which its upgrades keep) and the route's link takes its place.
// The front ends run the guest's own file from where it was put.

// Whether the guest keeps its files by dpkg: its dpkg-divert and its
// database are there, as the guest resolves their names.
static bool
guest_has_dpkg(int root)
{
	for (const char *path : {GUEST_DPKG_DIVERT, GUEST_DPKG_STATUS}) {
		int fd = open_in_image(root, path, O_PATH);
		if (fd == -1)
			return false;
		close(fd);
	}
	return true;
}

// The guest's diversions file into text (size bytes), read beneath the
// image root; empty when there is none. False when it cannot be read
// whole.
static bool
read_guest_diversions(int root, char *text, size_t size)
{
	text[0] = '\0';
	int fd = open_in_image(root, GUEST_DIVERSIONS, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd == -1)
		return errno == ENOENT;
	struct stat st;
	size_t len;
	bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_text(fd, text, size, &len);
	close(fd);
	return whole;
}

// The guest's /usr/sbin, each step a directory of the image and no link,
// so that the route's relative link there leads to the route's program
// both as the guest and as the host see it; -1 otherwise.
static int
open_diverted_dir(int root)
{
	int usr = openat(root, "usr", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	int sbin =
	    usr == -1 ? -1 : openat(usr, "sbin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (usr != -1)
		close(usr);
	return sbin;
}

// Whether the entry tool of dir_fd is the route's link in /usr/sbin.
static bool
is_diverted_link(int dir_fd, const char *tool)
{
	char target[sizeof DIVERTED_LINK_TARGET + 1];
	ssize_t n = readlinkat(dir_fd, tool, target, sizeof target);
	return n == (ssize_t)sizeof DIVERTED_LINK_TARGET - 1 &&
	       memcmp(target, DIVERTED_LINK_TARGET, (size_t)n) == 0;
}

// The guest's dpkg-divert, run through the translator wrapper as the
// guest's root, adding or removing (verb) the local diversion of the tool
// with its rename; true when it succeeded.
static bool
guest_dpkg_divert(const char *verb, const char *tool)
{
	char program[PATH_SIZE], from[64], to[sizeof from + sizeof DIVERTED_SUFFIX];
	snprintf(program, sizeof program, "%s%s", image_path, GUEST_DPKG_DIVERT);
	snprintf(from, sizeof from, "/" DIVERTED_DIR "/%s", tool);
	snprintf(to, sizeof to, "%s" DIVERTED_SUFFIX, from);
	const char *const argv[] = {WRAPPER_PATH, program,    "dpkg-divert", "--quiet",
	                            "--local",    "--rename", "--divert",    to,
	                            verb,         from,       nullptr};
	return run(argv);
}

// Whether the diversion is the one install makes of the tool.
static bool
is_route_diversion(const diversion_t &d, const char *tool)
{
	char to[64];
	snprintf(to, sizeof to, "/" DIVERTED_DIR "/%s" DIVERTED_SUFFIX, tool);
	return d.found && d.local && strcmp(d.to, to) == 0;
}

// Diverts one tool, then puts the route's link in its place; true when
// something changed. A diversion of someone else's, or a file in the
// place of the link, is left as it is, and said.
static bool
divert_guest_tool(int sbin, const char *diversions, const char *tool, const id_range &r)
{
	char from[64];
	snprintf(from, sizeof from, "/" DIVERTED_DIR "/%s", tool);
	diversion_t d = find_diversion(diversions, from);
	bool changed = false;
	if (d.found && !is_route_diversion(d, tool)) {
		failed("%s%s is diverted to %s already, by %s%s: the route's link is not put there",
		       image_path, from, d.to, d.local ? "the guest's administrator" : "package ",
		       d.package);
		return false;
	}
	if (!d.found) {
		// The route's link with no diversion under it (one taken back by
		// hand): the link goes first, or dpkg would put it aside as the
		// guest's own tool.
		if (is_diverted_link(sbin, tool) && unlinkat(sbin, tool, 0) == -1) {
			failed("cannot remove %s%s: %s", image_path, from, strerror(errno));
			return false;
		}
		if (!guest_dpkg_divert("--add", tool)) {
			failed(
			    "the guest's dpkg-divert could not divert %s%s: a caller whose search "
			    "path lacks /usr/local/sbin runs the guest's own %s",
			    image_path, from, tool);
			return false;
		}
		printf("%s%s: the guest's own, diverted to %s" DIVERTED_SUFFIX
		       " by the guest's dpkg-divert\n",
		       image_path, from, from);
		changed = true;
	}
	if (is_diverted_link(sbin, tool))
		return changed;
	// The link is the guest's root's, as the tool it stands for was.
	if (symlinkat(DIVERTED_LINK_TARGET, sbin, tool) == -1 ||
	    fchownat(sbin, tool, r.first, r.first, AT_SYMLINK_NOFOLLOW) == -1) {
		if (errno == EEXIST)
			failed("%s%s is there though the guest's dpkg diverted it; it is left as "
			       "it is",
			       image_path, from);
		else
			failed("cannot link %s%s: %s", image_path, from, strerror(errno));
		return changed;
	}
	printf("%s%s -> %s\n", image_path, from, DIVERTED_LINK_TARGET);
	return true;
}

// Every tool diverted and linked, in a guest that keeps its files by dpkg;
// true when something changed. A guest without dpkg is told what its
// callers miss.
static bool
divert_guest_tools(const id_range &r)
{
	static char diversions[1 << 20];
	int root = open_image_root();
	bool changed = false;
	int sbin = -1;
	if (!guest_has_dpkg(root)) {
		warnx("%s: the guest has no %s and %s: its own invoke-rc.d, update-rc.d and "
		      "service are not diverted, and only callers whose search path finds "
		      "/" ROUTE_LINK_DIR " first reach the route",
		      image_name, GUEST_DPKG_DIVERT, GUEST_DPKG_STATUS);
	} else if ((sbin = open_diverted_dir(root)) == -1) {
		failed("%s/" DIVERTED_DIR " is not a directory of the image (or a link): the "
		       "guest's own tools are not diverted",
		       image_path);
	} else if (!read_guest_diversions(root, diversions, sizeof diversions)) {
		failed("cannot read the guest's %s%s: the guest's own tools are not diverted",
		       image_path, GUEST_DIVERSIONS);
	} else {
		for (const char *tool : frontend_names)
			changed |= divert_guest_tool(sbin, diversions, tool, r);
	}
	if (sbin != -1)
		close(sbin);
	close(root);
	return changed;
}

// Takes the route's link out of the tool's place and has the guest's dpkg
// put its own tool back; where dpkg cannot, the link goes back, so that
// the tool's name never leads nowhere.
static void
undivert_guest_tool(int sbin, const char *diversions, const char *tool)
{
	char from[64];
	snprintf(from, sizeof from, "/" DIVERTED_DIR "/%s", tool);
	if (!is_route_diversion(find_diversion(diversions, from), tool))
		return;
	bool linked = is_diverted_link(sbin, tool);
	if (linked && unlinkat(sbin, tool, 0) == -1) {
		failed("cannot remove %s%s: %s", image_path, from, strerror(errno));
		return;
	}
	if (guest_dpkg_divert("--remove", tool)) {
		printf("%s%s: the guest's own again\n", image_path, from);
		return;
	}
	// The tool's name never leads nowhere: the route's link goes back.
	bool relinked = linked && symlinkat(DIVERTED_LINK_TARGET, sbin, tool) == 0;
	failed("the guest's dpkg-divert could not take back its diversion of %s%s%s", image_path,
	       from, relinked ? "; the route's link stays" : "");
}

// Every tool that install diverted is the guest's own again.
static void
undivert_guest_tools()
{
	static char diversions[1 << 20];
	int root = open_image_root();
	int sbin = open_diverted_dir(root);
	if (sbin != -1 && read_guest_diversions(root, diversions, sizeof diversions))
		for (const char *tool : frontend_names)
			undivert_guest_tool(sbin, diversions, tool);
	else if (sbin != -1)
		failed("cannot read the guest's %s%s: its own tools stay diverted", image_path,
		       GUEST_DIVERSIONS);
	if (sbin != -1)
		close(sbin);
	close(root);
}

// Links the translator at the wrapper's path, shared by every image. A
// wrapper of another program is the administrator's: left alone.
static bool
install_translator()
{
	char translator[PATH_SIZE];
	snprintf(translator, sizeof translator, "%sqemu-translator", programs_dir);
	struct stat st;
	if (lstat(wrapper_path, &st) == 0) {
		char have[PATH_SIZE], want[PATH_SIZE];
		if (realpath(wrapper_path, have) == nullptr ||
		    realpath(translator, want) == nullptr || strcmp(have, want) != 0)
			failed("%s is there already and is not %s; it is left as it is",
			       wrapper_path, translator);
		return false;
	}
	if (access(translator, X_OK) == -1)
		err(1, "%s", translator);
	int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int opt = enter_dir(root, "", "opt", false);
	int korvane = enter_dir(opt, "/opt", "korvane", false);
	int bin = enter_dir(korvane, "/opt/korvane", "bin", false);
	if (symlinkat(translator, bin, "hxr_wrapper") == -1)
		err(1, "cannot link %s", wrapper_path);
	printf("%s -> %s\n", wrapper_path, translator);
	close(bin), close(korvane), close(opt), close(root);
	return true;
}

// The first folder of programs_dirs that holds the front ends.
static void
find_programs()
{
	char path[PATH_SIZE];
	for (const char *dir : programs_dirs) {
		snprintf(path, sizeof path, "%ssvcbridge-invoke", dir);
		if (access(path, X_OK) == 0) {
			programs_dir = dir;
			return;
		}
	}
	errx(1, "no front ends in %s, %s or %s: is the package installed?", programs_dirs[0],
	     programs_dirs[1], programs_dirs[2]);
}

// What earlier installs were asked for, from the image's record; nothing
// when there is none.
static install_record_t
read_install_record()
{
	static char text[4096];
	size_t len;
	int dir = open(RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	int fd = dir == -1 ? -1 : open_regular(dir, image_name);
	bool whole = fd != -1 && read_text(fd, text, sizeof text, &len);
	if (fd != -1)
		close(fd);
	if (dir != -1)
		close(dir);
	return whole ? parse_install_record(text) : install_record_t{};
}

// The image's name in its integration directory, for the guest-side
// program's messages: inside the guest nothing else says which image it
// is. Rewritten only when it says something else; true then.
static bool
record_image_name(int korvane_fd, const char *shown)
{
	const char *record = strchr(ROUTE_IMAGE_NAME_GUEST_PATH + 1, '/') + 1;
	char want[IMAGE_NAME_MAX + 2], have[IMAGE_NAME_MAX + 2];
	int len = snprintf(want, sizeof want, "%s\n", image_name);
	int fd = open_regular(korvane_fd, record);
	ssize_t n = fd == -1 ? -1 : read(fd, have, sizeof have);
	struct stat st;
	bool same = n == len && memcmp(have, want, (size_t)len) == 0 && fstat(fd, &st) == 0 &&
	            st.st_uid == 0 && (st.st_mode & 07777) == 0644;
	if (fd != -1)
		close(fd);
	if (same)
		return false;
	write_atomically(korvane_fd, shown, record, want, (size_t)len, 0644,
	                 regular_file_replaceable);
	printf("%s/%s (the image's name)\n", shown, record);
	return true;
}

static bool
unit_is(const char *state, const char *unit)
{
	return systemctl(state, "--quiet", unit);
}

// The route's host end and the tidy of the image's leftovers, as the
// record asks: enabled and started when it was asked for once, else named
// with the command that does it. Says nothing when they are already as
// they should be.
static bool
install_socket(const install_record_t &r, bool asked_now)
{
	char socket[IMAGE_NAME_MAX + 64], tidy[IMAGE_NAME_MAX + 64];
	snprintf(socket, sizeof socket, "svcbridge-routed@%s.socket", image_name);
	snprintf(tidy, sizeof tidy, "korvane-tidy@%s.path", image_name);
	if (!systemd_runs()) {
		if (asked_now)
			failed("--enable: the host does not run systemd; %s is not enabled",
			       socket);
		return false;
	}
	bool changed = false;
	for (const char *unit : {socket, tidy}) {
		if (unit_is("is-enabled", unit) && unit_is("is-active", unit))
			continue;
		if (!r.enable) {
			printf("%s is off: systemctl enable --now %s "
			       "(or install again with --enable)\n",
			       unit == socket ? "the route's host end" : "the tidy of leftovers",
			       unit);
			continue;
		}
		if (!systemctl("enable", "--now", unit)) {
			failed("systemctl enable --now %s failed", unit);
			continue;
		}
		printf("enabled and started %s\n", unit);
		changed = true;
	}
	return changed;
}

static void
verb_install(const admin_args_t &a)
{
	find_programs();
	char shown[PATH_SIZE];
	int root = open_image_root();
	install_record_t old = read_install_record();
	install_record_t r = merge_install_record(old, a);
	// A set-user-ID front end refuses to act unless the whole way to it is
	// root's alone (the image's root folder as give_ids leaves it): so does
	// its installation, before it changes anything and after.
	struct stat st;
	snprintf(shown, sizeof shown, "%s/.korvane", image_path);
	bool has_integration = fstatat(root, ".korvane", &st, AT_SYMLINK_NOFOLLOW) == 0;
	if (r.setuid)
		close(open_trusted_path_or_exit(has_integration ? shown : image_path, S_IFDIR,
		                                "refusing --setuid"));
	bool changed = give_ids(root);
	id_range range;
	const char *why;
	if (!read_id_range(root, &range, &why))
		errx(1, "%s/" ID_RANGE_FILE ": %s", image_path, why);
	if (r.setuid)
		close(open_trusted_path_or_exit(shown, S_IFDIR, "refusing --setuid"));
	int korvane = enter_dir(root, image_path, ".korvane", r.setuid);
	snprintf(shown, sizeof shown, "%s/.korvane", image_path);
	int dir = enter_dir(korvane, shown, "upstart-integration", r.setuid);
	snprintf(shown, sizeof shown, "%s/" FRONTEND_INTEGRATION_DIR, image_path);
	shown[strlen(shown) - 1] = '\0';

	static const char *const frontend_programs[FRONTEND_COUNT] = {
	    "svcbridge-invoke", "svcbridge-update", "svcbridge-service"};
	for (int i = 0; i < FRONTEND_COUNT; i++)
		changed |= install_program(frontend_programs[i], dir, shown, frontend_names[i],
		                           r.setuid ? 04755 : 0755);
	for (int i = 0; i < DEFINITION_PROGRAM_COUNT; i++)
		changed |=
		    install_program(definition_program(i), dir, shown, definition_program(i), 0755);
	snprintf(shown, sizeof shown, "%s/.korvane", image_path);
	static const char *const image_programs[] = {"guest-exec", "app-launcher-convert",
	                                             "svcbridge-route"};
	for (const char *program : image_programs)
		changed |= install_program(program, korvane, shown, program, 0755);
	changed |= record_image_name(korvane, shown);
	close(dir);
	changed |= install_route_links(root, range);
	close(root);
	if (r.translator)
		changed |= install_translator();
	// Through the wrapper, which the translator may just have become.
	changed |= divert_guest_tools(range);
	if (memcmp(&r, &old, sizeof r) != 0) {
		char text[256];
		size_t len = format_install_record(r, text, sizeof text);
		int slash = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int var = enter_dir(slash, "", "var", false);
		int lib = enter_dir(var, "/var", "lib", false);
		int records = enter_dir(lib, "/var/lib", "korvane", false);
		write_atomically(records, RECORD_DIR, image_name, text, len, 0644,
		                 regular_file_replaceable);
		printf(RECORD_DIR "/%s: set-user-ID %s, translator %s, route's host end %s\n",
		       image_name, r.setuid ? "yes" : "no", r.translator ? "yes" : "no",
		       r.enable ? "enabled" : "not asked for");
		close(records), close(lib), close(var), close(slash);
		changed = true;
	}
	close(korvane);

	if (access(CONF_FILE, F_OK) == -1)
		warnx("no %s: every request of the guest fails until it is there "
		      "(korvane-image delegation off)",
		      CONF_FILE);
	changed |= install_socket(r, a.enable);
	if (!changed && status == 0)
		printf("%s: installed already as asked; nothing changed\n", image_name);
}

// ---- check

static int check_failures;

// A line of check's report: a passed check, something to know, or a failed
// check with its fix.
#define report_ok(...) ((void)(fputs("ok    ", stdout), printf(__VA_ARGS__), putchar('\n')))
#define report_info(...) ((void)(fputs("info  ", stdout), printf(__VA_ARGS__), putchar('\n')))
#define report_fail(fix, ...)                                                                      \
	((void)(fputs("FAIL  ", stdout), printf(__VA_ARGS__), printf("\n      fix: %s\n", fix),    \
	        check_failures++))

static char fix_install[PATH_SIZE], fix_setuid[PATH_SIZE];
// What the image's installs were asked for.
static install_record_t asked;

// Why the image's integration directory is not root's alone, with its fix;
// NULL when it is, or is not there.
static const char *
integration_distrusted(char *fix, size_t size)
{
	char path[PATH_SIZE];
	snprintf(path, sizeof path, "%s/.korvane", image_path);
	struct stat st;
	const char *why = lstat(path, &st) == 0 ? distrust(&st, S_IFDIR) : nullptr;
	if (why != nullptr)
		snprintf(fix, size, "chown root:root %s && chmod go-w %s", path, path);
	return why;
}

// Files of the image that check looks at for their owners: every one at
// the top, and the first ones of a walk below, which a shift that did not
// run or did not end leaves with the guest's own IDs.
enum { CHECK_SAMPLE = 5000 };

// The image's range of IDs, its root folder and a sample of its files'
// owners, as install leaves them.
static void
check_ids(int root)
{
	char fix[PATH_SIZE];
	snprintf(fix, sizeof fix, "korvane-image install %s", image_name);
	id_range r;
	const char *why;
	char integration_fix[2 * PATH_SIZE + 64];
	const char *distrusted = integration_distrusted(integration_fix, sizeof integration_fix);
	if (distrusted != nullptr)
		return report_fail(integration_fix,
		                   "%s/.korvane %s: the image's range of IDs in it cannot be "
		                   "trusted, and the translator runs none of its programs",
		                   image_path, distrusted);
	if (!read_id_range(root, &r, &why))
		return report_fail(fix,
		                   "%s/" ID_RANGE_FILE
		                   " %s: the image has no range of host IDs for "
		                   "its guest, and the translator runs none of its programs",
		                   image_path, why);
	report_info("guest IDs: 0-%u are the host's %u-%u", r.count - 1, r.first,
	            r.first + r.count - 1);
	struct stat st;
	if (fstat(root, &st) == 0 && root_folder_as_it_should_be(&st, &r))
		report_ok("the root folder %s: root's, of the guest's root group %u, mode %o",
		          image_path, r.first, (unsigned)IMAGE_ROOT_MODE);
	else
		report_fail(fix,
		            "the root folder %s is uid %u, gid %u, mode %o, not root's, of the "
		            "guest's root group %u, mode %o: the guest's root cannot make its own "
		            "top-level entries, or may touch the integration directory",
		            image_path, (unsigned)st.st_uid, (unsigned)st.st_gid,
		            (unsigned)(st.st_mode & 07777), r.first, (unsigned)IMAGE_ROOT_MODE);
	static id_walk top, below;
	top = id_walk{};
	top.range = r, top.max_depth = 1, top.quiet = true;
	walk_image_ids(root, &top);
	below = id_walk{};
	below.range = r, below.limit = CHECK_SAMPLE, below.quiet = true;
	walk_image_ids(root, &below);
	const id_walk &f = top.foreign != 0 ? top : below;
	const id_walk &u = top.to_shift != 0 ? top : below;
	if (f.foreign != 0) {
		char chown_fix[2 * PATH_SIZE];
		snprintf(
		    chown_fix, sizeof chown_fix,
		    "chown %u:%u %s%s (the guest's owner N is the host's %u + N), or remove it",
		    r.first, r.first, image_path, f.first_foreign, r.first);
		report_fail(chown_fix,
		            "%s%s is owned by uid %u, gid %u, outside the image's range: the "
		            "guest sees it as nobody's, and install refuses to shift the image",
		            image_path, f.first_foreign, f.foreign_uid, f.foreign_gid);
	}
	if (u.to_shift != 0)
		report_fail(fix,
		            "%s%s and %lu more of %lu files looked at have the guest's own IDs, "
		            "not shifted into the range: the guest's users do not own them",
		            image_path, u.first_unshifted, u.to_shift - 1, u.entries);
	if (f.foreign == 0 && u.to_shift == 0)
		report_ok("%lu files looked at: every one is owned by the range",
		          top.entries + below.entries);
}

// The front end's own rule for the way to its integration directory.
static void
check_directories()
{
	char path[PATH_SIZE], where[PATH_SIZE], fix[2 * PATH_SIZE + 64];
	const char *why;
	snprintf(path, sizeof path, "%s/" FRONTEND_INTEGRATION_DIR, image_path);
	int fd = open_trusted_path(path, S_IFDIR, where, sizeof where, &why);
	if (fd != -1) {
		report_ok("every directory from / to %s is root's alone", path);
		close(fd);
		return;
	}
	if (why == nullptr && errno == ENOENT)
		return report_fail(
		    fix_setuid, "%s: no such directory: the integration is not installed", where);
	if (why == nullptr)
		return report_fail(fix_setuid, "%s cannot be examined: %s", where, strerror(errno));
	snprintf(fix, sizeof fix, "chown root:root %s && chmod go-w %s", where, where);
	// Install puts right what is not a directory; and the image's root
	// folder, which is trusted by the range in its integration directory,
	// once that directory is root's alone (else the fix is that
	// directory's own): install gives the root folder its owner, group and
	// mode.
	bool by_install =
	    strcmp(why, "is not a directory") == 0 ||
	    (strcmp(where, image_path) == 0 && integration_distrusted(fix, sizeof fix) == nullptr);
	const char *shown_fix = by_install ? fix_setuid : fix;
	report_fail(shown_fix, "%s %s: a front end refuses to act as root for a caller", where,
	            why);
}

static void
check_frontends(int dir)
{
	for (const char *name : frontend_names) {
		struct stat st;
		if (dir == -1 || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
			report_fail(fix_setuid, "front end %s: missing", name);
			continue;
		}
		const char *why = distrust(&st, S_IFREG);
		if (why != nullptr)
			report_fail(fix_setuid, "front end %s %s", name, why);
		else if (st.st_nlink != 1)
			report_fail(fix_setuid,
			            "front end %s has %ju links: a hard link elsewhere "
			            "could make another tree the image",
			            name, (uintmax_t)st.st_nlink);
		else if (!(st.st_mode & S_ISUID) && asked.setuid)
			report_fail(fix_setuid,
			            "front end %s is not set-user-ID: a caller who is not "
			            "root cannot bring the host's definitions in step",
			            name);
		else if (!(st.st_mode & S_ISUID))
			report_info("front end %s: root's alone, one link; not set-user-ID, as "
			            "installed: only the guest's root may ask (install --setuid)",
			            name);
		else
			report_ok("front end %s: set-user-ID root, root's alone, one link", name);
	}
}

static void
check_definition_programs(int dir)
{
	for (int i = 0; i < DEFINITION_PROGRAM_COUNT; i++) {
		const char *name = definition_program(i);
		struct stat st;
		int fd = dir == -1 ? -1 : openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
		if (fd == -1 || fstat(fd, &st) == -1) {
			report_fail(fix_install, "%s: missing", name);
		} else if (const char *why = distrust(&st, S_IFREG)) {
			report_fail(fix_install, "%s %s", name, why);
		} else if (!(st.st_mode & S_IXUSR)) {
			report_fail(fix_install, "%s is not executable", name);
		} else {
			report_ok("%s: root's alone", name);
		}
		if (fd != -1)
			close(fd);
	}
}

// Prints text with every control character but the line feed shown as
// '?': the log holds what guest programs wrote.
static void
print_sanitized(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)text[i];
		putchar(c == '\n' || (c >= 0x20 && c != 0x7f) ? c : '?');
	}
}

// Whether a line of the log is one of the converters' and cleaners' reports
// of what they did, rather than of what went wrong.
static bool
is_report(const char *line, size_t len)
{
	static const char *const reports[] = {
	    ": wrote ", ": removed ", ": the host's systemd reloaded its units",
	    ": the host's systemd stopped and disabled ", " is not there\n"};
	for (const char *r : reports)
		if (memmem(line, len, r, strlen(r)) != nullptr)
			return true;
	return false;
}

// The last lines of the log that are no report of what a converter or
// cleaner did: what went wrong lately.
static void
show_log_errors(int fd, off_t size)
{
	static char text[65536];
	off_t from = size > (off_t)sizeof text - 1 ? size - (off_t)sizeof text + 1 : 0;
	ssize_t n = pread(fd, text, sizeof text - 1, from);
	if (n <= 0)
		return;
	text[n] = '\0';
	const char *lines[5];
	size_t lens[5], count = 0;
	for (char *line = text; *line != '\0';) {
		char *end = strchr(line, '\n');
		size_t len = end != nullptr ? (size_t)(end - line + 1) : strlen(line);
		if (len > 1 && !is_report(line, len)) {
			lines[count % 5] = line;
			lens[count % 5] = len;
			count++;
		}
		line += len;
	}
	if (count == 0)
		return report_info("the converters log holds no error");
	report_info("the converters log's last errors:");
	for (size_t i = count > 5 ? count - 5 : 0; i < count; i++) {
		fputs("        ", stdout);
		print_sanitized(lines[i % 5], lens[i % 5]);
		if (lines[i % 5][lens[i % 5] - 1] != '\n')
			putchar('\n');
	}
}

static void
check_log(int root)
{
	struct stat st;
	if (root == -1)
		return;
	if (fstatat(root, FRONTEND_LOG_NAME, &st, AT_SYMLINK_NOFOLLOW) == -1)
		return report_ok("converters log %s/%s: not there yet (the first request makes it)",
		                 image_path, FRONTEND_LOG_NAME);
	char fix[PATH_SIZE + 16];
	snprintf(fix, sizeof fix, "rm %s/%s", image_path, FRONTEND_LOG_NAME);
	if (!S_ISREG(st.st_mode))
		return report_fail(fix,
		                   "converters log %s/%s is not a regular file: a request fails "
		                   "with \"Failed to open log file\"",
		                   image_path, FRONTEND_LOG_NAME);
	report_ok("converters log %s/%s: a regular file", image_path, FRONTEND_LOG_NAME);
	int fd = open_regular(root, FRONTEND_LOG_NAME);
	if (fd != -1) {
		show_log_errors(fd, st.st_size);
		close(fd);
	}
}

static void
check_switch()
{
	static char text[65536];
	size_t len;
	int fd = open_regular(AT_FDCWD, CONF_FILE);
	if (fd == -1)
		return report_fail(
		    "korvane-image delegation off",
		    "%s: %s: every request fails with \"Failed to open file %s\" "
		    "(delegation on, instead, has the host run the guest's services)",
		    CONF_FILE, strerror(errno), CONF_FILE);
	bool on, read_ok = read_text(fd, text, sizeof text, &len);
	close(fd);
	if (!read_ok || !read_delegation_switch(text, (off_t)len, &on))
		return report_fail("korvane-image delegation off",
		                   "%s does not hold %s: every request fails (delegation on, "
		                   "instead, has the host run the guest's services)",
		                   CONF_FILE, delegation_key);
	report_ok("delegation is %s (%s)", on ? "on" : "off", CONF_FILE);
}

// The wrapper runs every guest program; for an image of another
// architecture it needs a binfmt_misc handler, of the host or of its own.
static void
check_translator(int root)
{
	char fix[PATH_SIZE];
	snprintf(fix, sizeof fix, "korvane-image install %s --translator", image_name);
	struct stat st;
	if (stat(wrapper_path, &st) == -1 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
		return report_fail(fix, "translator %s: missing or not executable", wrapper_path);
	char target[PATH_SIZE];
	if (realpath(wrapper_path, target) == nullptr)
		snprintf(target, sizeof target, "%s", wrapper_path);
	report_ok("translator %s (%s)", wrapper_path, target);
	header_t guest;
	if (root == -1 || !program_header(root, "/bin/sh", &guest) || !is_elf(&guest))
		return report_info("the image's /bin/sh is no program to tell its architecture by");
	char name[32];
	if (elf_machine(&guest) == HOST_MACHINE)
		return report_info("the image is of the host's architecture (%s)",
		                   machine_name(elf_machine(&guest), name, sizeof name));
	machine_name(elf_machine(&guest), name, sizeof name);
	char rule[512];
	if (registered_handler_serves(&guest))
		report_ok(
		    "foreign image (%s): the host's binfmt_misc handler with the F flag runs it",
		    name);
	else if (find_binfmt_d_rule(&guest, rule, sizeof rule))
		report_ok(
		    "foreign image (%s): no host handler; qemu-translator registers a private "
		    "one from binfmt.d",
		    name);
	else
		report_fail("apt-get install qemu-user-static",
		            "foreign image (%s): no binfmt_misc handler for it, neither registered "
		            "with the F flag nor in /etc/binfmt.d or /usr/lib/binfmt.d",
		            name);
}

static void
check_route(int root)
{
	struct stat st;
	if (root == -1 || fstatat(root, ROUTE_PROGRAM, &st, AT_SYMLINK_NOFOLLOW) == -1 ||
	    !S_ISREG(st.st_mode))
		return report_fail(fix_install, "the route's guest end %s/%s: missing", image_path,
		                   ROUTE_PROGRAM);
	int sbin = open_in_image(root, "/" ROUTE_LINK_DIR, O_RDONLY | O_DIRECTORY);
	for (const char *tool : frontend_names)
		if (!is_route_link(sbin, tool))
			report_fail(fix_install,
			            "%s/" ROUTE_LINK_DIR "/%s is not the route's link: the "
			            "guest's own %s does not reach the front end",
			            image_path, tool, tool);
	if (sbin != -1)
		close(sbin);
	report_ok("the route's guest end and its links in /" ROUTE_LINK_DIR);
	char socket[IMAGE_NAME_MAX + 64], fix[sizeof socket + 64];
	snprintf(socket, sizeof socket, "svcbridge-routed@%s.socket", image_name);
	snprintf(fix, sizeof fix, "systemctl enable --now %s", socket);
	if (!systemd_runs())
		report_info(
		    "the host does not run systemd: the route's host end, %s, is not checked",
		    socket);
	else if (systemctl("is-active", "--quiet", socket))
		report_ok("%s is active", socket);
	else
		report_fail(fix, "%s is not active: the guest's requests find no one to take them",
		            socket);
}

// The guest's own tools diverted and the route's links in their place,
// for the callers whose search path does not find /usr/local/sbin first.
static void
check_diverted_tools(int root)
{
	static char diversions[1 << 20];
	if (!guest_has_dpkg(root))
		return report_info("the guest has no %s and %s: its own tools are not diverted, "
		                   "and a caller whose search path lacks /" ROUTE_LINK_DIR
		                   " runs them, not the route",
		                   GUEST_DPKG_DIVERT, GUEST_DPKG_STATUS);
	int sbin = open_diverted_dir(root);
	if (sbin == -1 || !read_guest_diversions(root, diversions, sizeof diversions)) {
		if (sbin != -1)
			close(sbin);
		return report_fail(fix_install,
		                   "%s/" DIVERTED_DIR " or the guest's %s cannot be read: whether "
		                   "its own tools are diverted is unknown",
		                   image_path, GUEST_DIVERSIONS);
	}
	int failures = check_failures;
	for (const char *tool : frontend_names) {
		char from[64], fix[PATH_SIZE];
		snprintf(from, sizeof from, "/" DIVERTED_DIR "/%s", tool);
		diversion_t d = find_diversion(diversions, from);
		struct stat st;
		if (!d.found) {
			report_fail(fix_install,
			            "%s%s is not diverted: a caller whose search path lacks "
			            "/" ROUTE_LINK_DIR " (sudo, cron, a script's own PATH, the "
			            "absolute path) runs the guest's own %s, not the route",
			            image_path, from, tool);
		} else if (!is_route_diversion(d, tool)) {
			snprintf(
			    fix, sizeof fix,
			    "in the guest (korvane-image shell %s), dpkg-divert --list %s, and "
			    "take that diversion back; then korvane-image install %s",
			    image_name, from, image_name);
			report_fail(fix, "%s%s is diverted to %s by %s%s, not to the route",
			            image_path, from, d.to,
			            d.local ? "the guest's administrator" : "package ", d.package);
		} else if (!is_diverted_link(sbin, tool)) {
			// install puts the link only where nothing is: what is there
			// goes first.
			bool there = fstatat(sbin, tool, &st, AT_SYMLINK_NOFOLLOW) == 0;
			snprintf(fix, sizeof fix, "rm %s%s && korvane-image install %s", image_path,
			         from, image_name);
			report_fail(
			    there ? fix : fix_install,
			    "%s%s is diverted, but %s: a caller that names it does not reach "
			    "the route",
			    image_path, from,
			    !there                ? "the route's link is missing"
			    : S_ISLNK(st.st_mode) ? "its link leads elsewhere"
			                          : "a file of the guest's is in its place");
		} else if (fstatat(sbin, strrchr(d.to, '/') + 1, &st, AT_SYMLINK_NOFOLLOW) == -1) {
			snprintf(
			    fix, sizeof fix,
			    "install its package again in the guest: korvane-image shell %s -- "
			    "dpkg -S %s names it, apt-get install --reinstall PACKAGE",
			    image_name, from);
			report_fail(
			    fix,
			    "%s%s: the guest's own %s is missing, which the route runs with "
			    "delegation off",
			    image_path, d.to, tool);
		}
	}
	close(sbin);
	if (check_failures == failures)
		report_ok("the guest's own invoke-rc.d, update-rc.d and service diverted to "
		          "/" DIVERTED_DIR "/TOOL" DIVERTED_SUFFIX
		          ", the route's links in their place");
}

static void check_leftovers();

static void
verb_check()
{
	int root = open(image_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (root == -1)
		errx(1, "%s: no image of that name (%s)", image_path, strerror(errno));
	asked = read_install_record();
	snprintf(fix_install, sizeof fix_install, "korvane-image install %s", image_name);
	snprintf(fix_setuid, sizeof fix_setuid, "korvane-image install %s%s", image_name,
	         asked.setuid ? " --setuid" : "");
	char path[PATH_SIZE];
	snprintf(path, sizeof path, "%s/" FRONTEND_INTEGRATION_DIR, image_path);
	int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	check_ids(root);
	check_directories();
	check_frontends(dir);
	check_definition_programs(dir);
	check_log(root);
	check_switch();
	check_translator(root);
	check_route(root);
	check_diverted_tools(root);
	check_leftovers();
	if (dir != -1)
		close(dir);
	close(root);
	if (check_failures != 0)
		printf("%d check%s failed: a guest request would not go through\n", check_failures,
		       check_failures == 1 ? "" : "s");
	else
		printf("every check passed\n");
	status = check_failures != 0;
}

// ---- what was made on the host for the guests

struct marked_t {
	const char *image; // the image it was made for
	const char *kind;  // "definition" or "launcher"
	const char *dir, *name;
	const definition_kind_t *definition; // NULL for a launcher
	bool original;                       // the guest's original still exists
};

// Whether the image holds the file at its path (as the guest names it).
static bool
guest_has(const char *image, const char *dir, const char *name)
{
	char root_path[sizeof ROUTE_IMAGES_DIR + IMAGE_NAME_MAX], path[PATH_SIZE];
	snprintf(root_path, sizeof root_path, "%s%s", ROUTE_IMAGES_DIR, image);
	snprintf(path, sizeof path, "%s/%s", dir, name);
	int root = open(root_path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (root == -1)
		return false;
	int fd = open_in_image(root, path, O_PATH);
	close(root);
	if (fd == -1)
		return false;
	close(fd);
	return true;
}

// Whether the file dir/name is one made for a guest: a regular file, not a
// link, that holds the mark as its reader (cleaner or relay) looks for it.
// Sets image to the image it names.
static bool
is_marked(int dir_fd, const char *name, bool launcher, char *image, size_t size)
{
	static char text[TEXT_MAX + 1];
	int fd = open_regular(dir_fd, name);
	if (fd == -1)
		return false;
	size_t len;
	bool whole = read_text(fd, text, sizeof text, &len);
	close(fd);
	if (!whole)
		return false;
	if (launcher)
		return launcher_mark_image(text, image, size) && route_is_image_name(image);
	if (strstr(text, wrap_marker) == nullptr)
		return false;
	snprintf(image, size, "%s", WRAP_MARKED_IMAGE);
	return true;
}

// Calls each with every file made for a guest (for the image only, when
// it is not NULL).
static void
for_each_marked(const char *only, void (*each)(const marked_t &))
{
	struct place_t {
		const char *dir, *suffix;
		const definition_kind_t *definition;
	} places[DEFINITION_KIND_COUNT + 1];
	for (int i = 0; i < DEFINITION_KIND_COUNT; i++)
		places[i] = {definition_kinds[i].dir, definition_kinds[i].suffix,
		             &definition_kinds[i]};
	places[DEFINITION_KIND_COUNT] = {MENU_DIR, ".desktop", nullptr};
	for (const place_t &p : places) {
		DIR *d = opendir(p.dir);
		if (d == nullptr)
			continue;
		for (struct dirent *e; (e = readdir(d)) != nullptr;) {
			size_t len = strlen(e->d_name), suffix_len = strlen(p.suffix);
			if (e->d_name[0] == '.' || len <= suffix_len ||
			    strcmp(e->d_name + len - suffix_len, p.suffix) != 0)
				continue;
			char image[IMAGE_NAME_MAX];
			if (!is_marked(dirfd(d), e->d_name, p.definition == nullptr, image,
			               sizeof image))
				continue;
			if (only != nullptr && strcmp(only, image) != 0)
				continue;
			// The guest's original of a definition is at the same path in
			// the image; a launcher's is in the menu folder the relay watches.
			marked_t m = {image,        p.definition ? "definition" : "launcher",
			              p.dir,        e->d_name,
			              p.definition, guest_has(image, p.dir, e->d_name)};
			each(m);
		}
		closedir(d);
	}
}

static void
print_marked(const marked_t &m)
{
	printf("%s\t%s\t%s/%s\t%s\n", m.image, m.kind, m.dir, m.name,
	       m.original ? "original present" : "original gone");
}

static void
verb_list()
{
	printf("IMAGE\tKIND\tHOST FILE\tGUEST ORIGINAL\n");
	for_each_marked(image_name, print_marked);
}

// A host definition made for the image whose guest original is gone: the
// guest dropped its file (a purge, say) and no request took the host's
// copy away, so the host may still start and run it.
static void
report_leftover(const marked_t &m)
{
	if (m.definition == nullptr || m.original)
		return;
	char unit[512], fix[2 * PATH_SIZE];
	// An init script's runlevel links go by the host's update-rc.d once
	// the script is gone.
	char links[300] = "";
	if (strcmp(m.dir, "/etc/init.d") == 0)
		snprintf(links, sizeof links, " && update-rc.d %s remove", m.name);
	if (definition_unit(*m.definition, m.name, unit, sizeof unit))
		snprintf(
		    fix, sizeof fix, "systemctl %s %s && rm %s/%s%s && systemctl daemon-reload",
		    m.definition->disable ? "disable --now" : "stop", unit, m.dir, m.name, links);
	else
		snprintf(fix, sizeof fix, "rm %s/%s", m.dir, m.name);
	report_fail(fix, "host definition %s/%s was made for %s, whose %s/%s is gone", m.dir,
	            m.name, m.image, m.dir, m.name);
}

static void
check_leftovers()
{
	int before = check_failures;
	for_each_marked(image_name, report_leftover);
	if (check_failures == before)
		report_ok("every host definition made for %s has its guest original", image_name);
}

// ---- delegation

static void
stop_unit_of(const marked_t &m)
{
	char unit[512];
	if (m.definition == nullptr || !definition_unit(*m.definition, m.name, unit, sizeof unit))
		return;
	// A unit of an init script is only stopped: disabling it would have
	// the host's update-rc.d write links of its own into /etc/rc?.d.
	bool disable = m.definition->disable;
	if (disable ? systemctl("disable", "--now", unit) : systemctl("stop", nullptr, unit))
		printf("%s %s\n", disable ? "stopped and disabled" : "stopped", unit);
	else
		failed("systemctl %s %s failed", disable ? "disable --now" : "stop", unit);
}

static void
verb_delegation(const admin_args_t &a)
{
	static char old[65536], text[65536 + 128];
	size_t len = 0;
	int fd = open(CONF_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	bool had = fd != -1;
	if (!had && errno != ENOENT)
		err(1, "%s", CONF_FILE);
	if (had && !read_text(fd, old, sizeof old, &len))
		errx(1, "%s: cannot be read, or larger than %zu bytes", CONF_FILE, sizeof old - 1);
	if (had)
		close(fd);
	size_t n = set_delegation_text(had ? old : nullptr, len, a.on, text, sizeof text);
	bool on;
	// The front end must read what was meant, or nothing is written.
	if (n == 0 || !read_delegation_switch(text, (off_t)n, &on) || on != a.on)
		errx(1, "%s: the switch cannot be set in it", CONF_FILE);
	char tmp[] = "/etc/.korvane-guest.conf.XXXXXX";
	fd = mkostemp(tmp, O_CLOEXEC);
	if (fd == -1)
		err(1, "cannot make a file in /etc");
	if (write(fd, text, n) != (ssize_t)n || fchmod(fd, 0644) == -1 || fsync(fd) == -1 ||
	    rename(tmp, CONF_FILE) == -1) {
		int e = errno;
		unlink(tmp);
		errno = e;
		err(1, "cannot write %s", CONF_FILE);
	}
	close(fd);
	int etc = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (etc != -1)
		fsync(etc), close(etc);
	printf("delegation is %s (%s)\n", a.on ? "on" : "off", CONF_FILE);
	if (a.stop_units && systemd_runs())
		for_each_marked(nullptr, stop_unit_of);
	else if (a.stop_units)
		printf("the host does not run systemd: no unit to stop\n");
}

// ---- remove

static bool removed_definition, removed_launcher;

// By the cleaners' rule: only a regular file, never a link, that still
// holds the mark when it is removed.
static void
remove_marked(const marked_t &m)
{
	if (m.definition != nullptr && systemd_runs())
		stop_unit_of(m);
	int dir = open(m.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	char image[IMAGE_NAME_MAX];
	if (dir == -1 || !is_marked(dir, m.name, m.definition == nullptr, image, sizeof image) ||
	    strcmp(image, m.image) != 0 || unlinkat(dir, m.name, 0) == -1) {
		failed("%s/%s: not removed", m.dir, m.name);
	} else {
		printf("removed %s/%s\n", m.dir, m.name);
		(m.definition != nullptr ? removed_definition : removed_launcher) = true;
		if (m.definition != nullptr && strcmp(m.dir, "/etc/init.d") == 0)
			remove_runlevel_links(m.name);
	}
	if (dir != -1)
		close(dir);
}

// Removes the entry name beneath dir_fd and all below it, never through a
// link.
static bool
remove_tree(int dir_fd, const char *name)
{
	struct stat st;
	if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT;
	if (!S_ISDIR(st.st_mode))
		return unlinkat(dir_fd, name, 0) == 0;
	int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	DIR *d = fd == -1 ? nullptr : fdopendir(fd);
	if (d == nullptr)
		return false;
	bool all = true;
	for (struct dirent *e; (e = readdir(d)) != nullptr;)
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			all = remove_tree(fd, e->d_name) && all;
	closedir(d);
	return all && unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

// Whether the integration directory of the image holds more than its
// range of IDs, which stays with the image's files.
static bool
holds_integration(int root_fd)
{
	int fd = openat(root_fd, ".korvane", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		return errno != ENOENT;
	DIR *d = fdopendir(fd);
	if (d == nullptr) {
		close(fd);
		return true;
	}
	const char *range = strchr(ID_RANGE_FILE, '/') + 1;
	bool more = false;
	for (struct dirent *e; !more && (e = readdir(d)) != nullptr;)
		more = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
		       strcmp(e->d_name, range) != 0;
	closedir(d);
	return more;
}

// Everything in the integration directory but the range of IDs, whose
// owners the image's files keep (a later install finds the same), and the
// converters log.
static void
remove_integration(int root)
{
	int korvane = openat(root, ".korvane", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	DIR *d = korvane == -1 ? nullptr : fdopendir(korvane);
	const char *range = strchr(ID_RANGE_FILE, '/') + 1;
	bool removed = false;
	for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
		    strcmp(e->d_name, range) == 0)
			continue;
		if (!remove_tree(korvane, e->d_name))
			failed("cannot remove all of %s/.korvane/%s: %s", image_path, e->d_name,
			       strerror(errno));
		removed = true;
	}
	if (d != nullptr)
		closedir(d);
	else if (korvane != -1)
		close(korvane);
	// Empty, in an image that was given no range: the folder goes too.
	bool gone = unlinkat(root, ".korvane", AT_REMOVEDIR) == 0;
	if (removed || gone)
		printf("removed %s/.korvane%s\n", image_path,
		       gone ? "" : " but for the image's range of IDs (" ID_RANGE_FILE ")");
	struct stat st;
	if (fstatat(root, FRONTEND_LOG_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0) {
		if (remove_tree(root, FRONTEND_LOG_NAME))
			printf("removed %s/%s\n", image_path, FRONTEND_LOG_NAME);
		else
			failed("cannot remove %s/%s: %s", image_path, FRONTEND_LOG_NAME,
			       strerror(errno));
	}
}

// The user namespace that the translator keeps for the image's guest
// (a bind mount of its nsfs file), and the binfmt_misc instance of a
// foreign guest's namespace that it keeps beside it (a folder it is
// mounted on): the guest's processes are gone with the image's
// integration, or with the image, and so are they.
static void
remove_userns_pin()
{
	static const char *const kept[] = {"", ".binfmt_misc"};
	for (const char *suffix : kept) {
		char pin[sizeof GUEST_USERNS_DIR + IMAGE_NAME_MAX + sizeof ".binfmt_misc"];
		snprintf(pin, sizeof pin, "%s%s%s", GUEST_USERNS_DIR, image_name, suffix);
		struct stat st;
		if (lstat(pin, &st) == -1)
			continue;
		// Not mounted (EINVAL): only the file or folder is left.
		if (umount2(pin, MNT_DETACH | UMOUNT_NOFOLLOW) == -1 && errno != EINVAL)
			return failed("cannot unmount %s: %s", pin, strerror(errno));
		if (unlinkat(AT_FDCWD, pin, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == -1)
			return failed("cannot remove %s: %s", pin, strerror(errno));
		printf("removed %s (the guest's user namespace%s)\n", pin,
		       suffix[0] != 0 ? "'s binfmt_misc" : "");
	}
}

// The record of what install was asked, with the integration; the folder
// of records once it is empty.
static void
remove_install_record()
{
	int dir = open(RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir == -1)
		return;
	struct stat st;
	if (fstatat(dir, image_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    unlinkat(dir, image_name, 0) == 0)
		printf("removed " RECORD_DIR "/%s\n", image_name);
	close(dir);
	rmdir(RECORD_DIR);
}

// The wrapper's link that install made, once no image holds the
// integration any more: every image shares it.
static void
remove_translator_link()
{
	char have[PATH_SIZE], translator[PATH_SIZE];
	ssize_t n = readlink(wrapper_path, have, sizeof have - 1);
	if (n == -1)
		return;
	have[n] = '\0';
	bool ours = false;
	for (const char *dir : programs_dirs) {
		snprintf(translator, sizeof translator, "%sqemu-translator", dir);
		ours = ours || strcmp(have, translator) == 0;
	}
	if (!ours)
		return;
	DIR *d = opendir(ROUTE_IMAGES_DIR);
	for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
		int image = e->d_name[0] == '.'
		                ? -1
		                : openat(dirfd(d), e->d_name,
		                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		bool holds = image != -1 && holds_integration(image);
		if (image != -1)
			close(image);
		if (holds) {
			printf("%s stays: %s%s holds the integration\n", wrapper_path,
			       ROUTE_IMAGES_DIR, e->d_name);
			closedir(d);
			return;
		}
	}
	if (d != nullptr)
		closedir(d);
	if (unlink(wrapper_path) == 0)
		printf("removed %s\n", wrapper_path);
	else
		failed("cannot remove %s: %s", wrapper_path, strerror(errno));
}

static void
verb_remove(const admin_args_t &a)
{
	// The image's units on the host: the route's, the relay's and the tidy's.
	static const char *const units[] = {
	    "svcbridge-routed@", ".socket",  "launcher-relayd@", ".path",
	    "launcher-relayd@",  ".service", "korvane-tidy@",    ".path",
	    "korvane-tidy@",     ".service"};
	for (size_t i = 0; i < sizeof units / sizeof *units; i += 2) {
		char unit[IMAGE_NAME_MAX + 64];
		snprintf(unit, sizeof unit, "%s%s%s", units[i], image_name, units[i + 1]);
		// Without a running systemd (a chroot, say), the unit's links go
		// all the same.
		bool runs = systemd_runs();
		bool enabled = access(SYSTEMCTL, X_OK) == 0 && unit_is("is-enabled", unit);
		if (!enabled && !(runs && unit_is("is-active", unit)))
			continue;
		if (systemctl("disable", runs ? "--now" : "--no-reload", unit))
			printf("%s %s\n", runs ? "stopped and disabled" : "disabled", unit);
		else
			failed("systemctl disable %s failed", unit);
	}
	// Before the integration goes: the route's program is what the links
	// lead to.
	undivert_guest_tools();
	int root = open_image_root();
	// The guest's /usr/local/sbin as the guest resolves it: a link of the
	// guest's leads nowhere out of the image.
	int sbin = open_in_image(root, "/" ROUTE_LINK_DIR, O_RDONLY | O_DIRECTORY);
	for (const char *tool : frontend_names) {
		if (!is_route_link(sbin, tool))
			continue;
		if (unlinkat(sbin, tool, 0) == 0)
			printf("removed %s/" ROUTE_LINK_DIR "/%s\n", image_path, tool);
		else
			failed("cannot remove %s/" ROUTE_LINK_DIR "/%s: %s", image_path, tool,
			       strerror(errno));
	}
	if (sbin != -1)
		close(sbin);
	remove_integration(root);
	close(root);
	remove_userns_pin();
	remove_install_record();
	remove_translator_link();
	if (!a.clean_host) {
		printf("the host's definitions and launchers made for %s stay "
		       "(korvane-image list %s; remove --clean-host takes them out)\n",
		       image_name, image_name);
		return;
	}
	for_each_marked(image_name, remove_marked);
	if (removed_definition && systemd_runs() && !systemctl("daemon-reload", nullptr, nullptr))
		failed("systemctl daemon-reload failed");
	if (removed_launcher && access(DESKTOP_DATABASE, X_OK) == 0) {
		const char *argv[] = {DESKTOP_DATABASE, "-q", MENU_DIR, nullptr};
		run(argv);
	}
}

// ---- tidy

// A host definition made for the image whose guest original is gone goes
// as remove --clean-host takes it out: its unit stopped (and disabled, for
// a unit of its own) before the file goes, then its runlevel links. Only
// the names are read from the image, beneath its root; nothing in it runs.
static void
tidy_leftover(const marked_t &m)
{
	if (m.definition != nullptr && !m.original)
		remove_marked(m);
}

// Run by korvane-tidy@NAME.service whenever the guest's definition
// folders change, so that a definition a package takes away (dpkg -r, or
// a purge whose scripts name no service of it) leaves nothing behind on
// the host. Idempotent: a burst of changes costs a few quick runs.
static void
verb_tidy()
{
	// An image that cannot be opened has no originals to look at: every
	// definition would look gone.
	close(open_image_root());
	for_each_marked(image_name, tidy_leftover);
	if (removed_definition && systemd_runs() && !systemctl("daemon-reload", nullptr, nullptr))
		failed("systemctl daemon-reload failed");
}

// ---- shell

// The login environment of a guest session: the guest's search path, the
// user's home, name and shell, and the caller's terminal and locale
// settings where they are well-formed; nothing else of the caller's.
static void
login_environment(const guest_user &u, char **env, size_t max)
{
	static char home[sizeof u.home + 8], user[sizeof u.name + 8], logname[sizeof u.name + 8],
	    shell[sizeof u.shell + 8];
	static char path[] = "PATH=" GUEST_SEARCH_PATH;
	snprintf(home, sizeof home, "HOME=%s", u.home);
	snprintf(user, sizeof user, "USER=%s", u.name);
	snprintf(logname, sizeof logname, "LOGNAME=%s", u.name);
	snprintf(shell, sizeof shell, "SHELL=%s", u.shell);
	size_t n = 0;
	for (char *entry : {path, home, user, logname, shell})
		env[n++] = entry;
	for (char **e = environ; *e != nullptr && n + 1 < max; e++)
		if (is_passed_setting(*e))
			env[n++] = *e;
	env[n] = nullptr;
}

// The guest's user by name or number, with its groups, from the guest's
// own /etc/passwd and /etc/group read beneath the image root.
static guest_user
guest_user_of(guest_facts &facts, const char *name, unsigned *groups, int *ngroups)
{
	guest_user u = {};
	if (!facts.user(facts.ctx, name, &u))
		errx(1, "%s: no user %s in the guest's /etc/passwd", image_name, name);
	int n = facts.member_groups(facts.ctx, u.name, groups + 1, *ngroups - 1);
	if (n < 0)
		errx(1, "%s: the guest's user %s is in more than %d groups", image_name, u.name,
		     *ngroups - 1);
	groups[0] = u.gid;
	*ngroups = n + 1;
	if (u.shell[0] == '\0')
		strcpy(u.shell, "/bin/sh");
	return u;
}

// Root's session keeps root and takes the guest root's groups in place of
// the caller's.
static void
take_guest_root_groups(const unsigned *groups, int ngroups)
{
	gid_t gids[65];
	for (int i = 0; i < ngroups; i++)
		gids[i] = groups[i];
	if (setgroups((size_t)ngroups, gids) == -1 || setresgid(0, 0, 0) == -1)
		err(1, "cannot take the guest root's groups");
}

// The words by which the wrapper runs the guest's setpriv as u, in its
// groups, and it the guest's /bin/sh: into words, their count returned.
static size_t
setpriv_words(const guest_user &u, const unsigned *groups, int ngroups, char **words)
{
	int image_root = open_image_root();
	int fd = open_in_image(image_root, "/usr/bin/setpriv", O_PATH);
	close(image_root);
	if (fd == -1)
		errx(1, "%s: the guest has no /usr/bin/setpriv (util-linux), which --user needs",
		     image_name);
	close(fd);
	static char host_path[PATH_SIZE], reuid[32], regid[32], group_list[65 * 12];
	snprintf(host_path, sizeof host_path, "%s/usr/bin/setpriv", image_path);
	snprintf(reuid, sizeof reuid, "--reuid=%u", u.uid);
	snprintf(regid, sizeof regid, "--regid=%u", u.gid);
	size_t len = (size_t)snprintf(group_list, sizeof group_list, "--groups=");
	for (int i = 0; i < ngroups; i++)
		len += (size_t)snprintf(group_list + len, sizeof group_list - len, "%s%u",
		                        i == 0 ? "" : ",", groups[i]);
	size_t n = 0;
	for (char *word : {host_path, const_cast<char *>("setpriv"), reuid, regid, group_list,
	                   const_cast<char *>("/bin/sh")})
		words[n++] = word;
	return n;
}

// Runs the guest's login shell, or a command, in the guest through the
// translator wrapper, in the guest's home directory of the user. The
// wrapper enters the image as root; a user of the guest's is then taken
// on by the guest's own setpriv, with the IDs read here from the guest's
// files (names never go through anyone's name service): real, effective
// and saved IDs alike, and only the user's groups. The process becomes the
// wrapper: the exit status and the signals are the guest program's.
[[noreturn]] static void
verb_shell(const admin_args_t &a)
{
	char root[sizeof image_path + 1];
	snprintf(root, sizeof root, "%s/", image_path);
	close(open_image_root());
	guest_facts facts;
	image_facts(&facts, root, "/etc/passwd");
	unsigned groups[65];
	int ngroups = 65;
	guest_user u = guest_user_of(facts, a.user != nullptr ? a.user : "root", groups, &ngroups);
	char *env[64];
	login_environment(u, env, sizeof env / sizeof *env);

	// The guest's sh goes to the home directory (the wrapper starts at
	// the image's /) and becomes the command, or the user's shell as a
	// login shell.
	static char cd_then_command[] = "{ cd -- \"$HOME\"; } 2>&- || cd /; exec \"$@\"";
	static char cd_then_login[] = "{ cd -- \"$HOME\"; } 2>&- || cd /; exec \"$SHELL\" -l";
	enum { WORDS_MAX = 4096 };
	static char *argv[WORDS_MAX];
	size_t n = 0;
	argv[n++] = const_cast<char *>(wrapper_path);
	static char sh[PATH_SIZE];
	if (u.uid == 0 && u.gid == 0) {
		take_guest_root_groups(groups, ngroups);
		snprintf(sh, sizeof sh, "%s/bin/sh", image_path);
		argv[n++] = sh;
		argv[n++] = const_cast<char *>("sh");
	} else {
		n += setpriv_words(u, groups, ngroups, argv + n);
	}
	argv[n++] = const_cast<char *>("-c");
	argv[n++] = a.command != nullptr ? cd_then_command : cd_then_login;
	argv[n++] = const_cast<char *>("sh");
	for (char *const *w = a.command; w != nullptr && *w != nullptr; w++) {
		if (n + 1 == WORDS_MAX)
			errx(2, "too many words in the command");
		argv[n++] = *w;
	}
	argv[n] = nullptr;
	fflush(nullptr);
	execve(wrapper_path, argv, env);
	err(127, "%s (korvane-image install %s --translator links it)", wrapper_path, image_name);
}

// ---- create and destroy

// Runs a host program and reads the first line of its output into line
// (size bytes); false when it fails or says nothing.
static bool
first_line_of(const char *const argv[], char *line, size_t size)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		return false;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
	static char *const envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
	                             const_cast<char *>("LC_ALL=C"), nullptr};
	pid_t pid;
	int e = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), envp);
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	FILE *f = e == 0 ? fdopen(fds[0], "r") : nullptr;
	bool got = f != nullptr && fgets(line, (int)size, f) != nullptr;
	if (f != nullptr)
		while (getc(f) != EOF) {
		}
	f != nullptr ? fclose(f) : close(fds[0]);
	int st = 1;
	while (e == 0 && waitpid(pid, &st, 0) == -1 && errno == EINTR) {
	}
	line[got ? strcspn(line, "\n") : 0] = '\0';
	return e == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && line[0] != '\0';
}

// The host's Debian release name, from /etc/os-release.
static bool
host_suite(char *suite, size_t size)
{
	FILE *f = fopen("/etc/os-release", "re");
	char line[256];
	bool found = false;
	while (f != nullptr && !found && fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, "VERSION_CODENAME=", 17) == 0) {
			char *v = line + 17;
			v[strcspn(v, "\n")] = '\0';
			if (*v == '"')
				v++, v[strcspn(v, "\"")] = '\0';
			found = *v != '\0' && snprintf(suite, size, "%s", v) < (int)size;
		}
	if (f != nullptr)
		fclose(f);
	return found;
}

// A suite or architecture name as debootstrap takes one.
static bool
is_plain_word(const char *w)
{
	if (*w == '\0' || strlen(w) > 64)
		return false;
	for (; *w != '\0'; w++)
		if (!(*w >= 'a' && *w <= 'z') && !(*w >= '0' && *w <= '9') && *w != '-' &&
		    *w != '.')
			return false;
	return true;
}

// The stage of debootstrap that a line of its output begins, or NULL.
static const char *
stage_of(const char *line)
{
	static const struct {
		const char *starts, *stage;
	} stages[] = {
	    {"I: Retrieving InRelease", "reading the mirror's package lists"},
	    {"I: Retrieving Release", "reading the mirror's package lists"},
	    {"I: Retrieving Packages", "reading the mirror's package lists"},
	    {"I: Resolving dependencies", "resolving the packages of the base system"},
	    {"I: Retrieving ", "downloading the packages"},
	    {"I: Extracting ", "unpacking the packages"},
	    {"I: Installing core packages", "installing the core packages"},
	    {"I: Unpacking required packages", "installing the required packages"},
	    {"I: Configuring required packages", "configuring the required packages"},
	    {"I: Unpacking the base system", "installing the base system"},
	    {"I: Configuring the base system", "configuring the base system"},
	    {"I: Base system installed successfully", "done"},
	};
	for (const auto &s : stages)
		if (strncmp(line, s.starts, strlen(s.starts)) == 0)
			return s.stage;
	return nullptr;
}

static struct timespec create_start;

static long
seconds_since_start()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long)(now.tv_sec - create_start.tv_sec);
}

// Runs argv (debootstrap, or its second stage through the translator),
// showing a line when its stage changes and its last lines when it fails.
// A child_setup, when given, runs in the child before it execs.
static bool
run_stages(const char *const argv[], void (*child_setup)())
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		err(1, "pipe");
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == -1)
		err(1, "fork");
	if (pid == 0) {
		dup2(fds[1], 1), dup2(fds[1], 2);
		if (child_setup != nullptr)
			child_setup();
		static char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
		                       const_cast<char *>("LC_ALL=C"),
		                       const_cast<char *>("container=lxc"), nullptr};
		// The second stage is told it is in a container: the guest's root
		// may make no device nodes.
		envp[2] = child_setup != nullptr ? envp[2] : nullptr;
		execve(argv[0], const_cast<char *const *>(argv), envp);
		_exit(127);
	}
	close(fds[1]);
	FILE *f = fdopen(fds[0], "r");
	enum { KEPT = 15 };
	static char last[KEPT][512];
	int lines = 0;
	const char *shown = nullptr;
	for (char line[512]; fgets(line, sizeof line, f) != nullptr; lines++) {
		snprintf(last[lines % KEPT], sizeof last[0], "%s", line);
		const char *stage = stage_of(line);
		if (stage != nullptr && stage != shown && strcmp(stage, "done") != 0 &&
		    (shown == nullptr || strcmp(stage, shown) != 0)) {
			printf("%s: %s (%ld s)\n", image_name, stage, seconds_since_start());
			fflush(stdout);
			shown = stage;
		}
	}
	fclose(f);
	int st;
	while (waitpid(pid, &st, 0) == -1)
		if (errno != EINTR)
			err(1, "waitpid");
	if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
		return true;
	for (int i = lines > KEPT ? lines - KEPT : 0; i < lines; i++)
		fprintf(stderr, "  | %s", last[i % KEPT]);
	return false;
}

// The second stage runs the guest's own programs through the translator,
// in the guest's container: from a private mount namespace with a /run of
// its own, where the translator keeps the guest's user namespace for the
// stage's calls and nothing of it stays on the host.
static void
enter_second_stage()
{
	if (unshare(CLONE_NEWNS) == -1 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
	    mount("korvane-create", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1)
		_exit(126);
}

// debootstrap's first stage leaves the image's /proc a link to the host's;
// the translator mounts the guest's /proc on a folder of the image's.
static void
make_proc_a_folder(int root)
{
	struct stat st;
	if (fstatat(root, "proc", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
	    (unlinkat(root, "proc", 0) == -1 || mkdirat(root, "proc", 0555) == -1))
		err(1, "%s/proc: cannot make it a folder", image_path);
}

static void
verb_create(const admin_args_t &a)
{
	struct stat st;
	if (lstat(image_path, &st) == 0)
		errx(1,
		     "%s exists already: choose another name (or korvane-image destroy %s --yes)",
		     image_path, image_name);
	char suite[80], arch[80], host_arch[80], mirror[512];
	const char *const dpkg_arch[] = {"/usr/bin/dpkg", "--print-architecture", nullptr};
	if (!first_line_of(dpkg_arch, host_arch, sizeof host_arch))
		errx(1, "dpkg --print-architecture: no answer");
	if (a.suite == nullptr && !host_suite(suite, sizeof suite))
		errx(1, "no VERSION_CODENAME in /etc/os-release: name the suite with --suite");
	if (a.suite != nullptr)
		snprintf(suite, sizeof suite, "%s", a.suite);
	snprintf(arch, sizeof arch, "%s", a.arch != nullptr ? a.arch : host_arch);
	if (!is_plain_word(suite) || !is_plain_word(arch))
		errx(2, "%s, %s: not a suite and an architecture", suite, arch);
	// The first Debian mirror that the host's apt is configured with.
	const char *const targets[] = {
	    "/usr/bin/apt-get",     "indextargets",   "--format",      "$(REPO_URI)",
	    "Identifier: Packages", "Origin: Debian", "Label: Debian", nullptr};
	if (!first_line_of(targets, mirror, sizeof mirror))
		snprintf(mirror, sizeof mirror, "http://deb.debian.org/debian/");
	bool foreign = strcmp(arch, host_arch) != 0;
	find_programs();
	if (access("/usr/sbin/debootstrap", X_OK) == -1)
		errx(1, "no /usr/sbin/debootstrap: apt-get install debootstrap");
	clock_gettime(CLOCK_MONOTONIC, &create_start);
	printf("%s: Debian %s for %s from %s, by debootstrap and the translator%s\n", image_name,
	       suite, arch, mirror, foreign ? " over QEMU" : "");
	char arch_option[96];
	snprintf(arch_option, sizeof arch_option, "--arch=%s", arch);
	const char *first[] = {"/usr/sbin/debootstrap",
	                       "--variant=minbase",
	                       arch_option,
	                       "--foreign",
	                       suite,
	                       image_path,
	                       mirror,
	                       nullptr};
	if (!run_stages(first, nullptr))
		errx(1,
		     "debootstrap failed; %s stays as it is: korvane-image destroy %s --yes "
		     "removes it",
		     image_path, image_name);
	// The translator runs the guest's programs as the image's range of IDs,
	// in the guest's container: the second stage's, whatever the
	// architecture, so that no package's maintainer script runs as the
	// host's root, and every one after.
	int root = open_image_root();
	make_proc_a_folder(root);
	give_ids(root);
	close(root);
	char translator[PATH_SIZE], script[PATH_SIZE];
	snprintf(translator, sizeof translator, "%sqemu-translator", programs_dir);
	snprintf(script, sizeof script, "%s/debootstrap/debootstrap", image_path);
	printf("%s: the second stage, the guest's own programs through the translator (%ld s)\n",
	       image_name, seconds_since_start());
	const char *const second[] = {translator, script, "/debootstrap/debootstrap",
	                              "--second-stage", nullptr};
	if (!run_stages(second, enter_second_stage))
		errx(1,
		     "the second stage failed; %s stays as it is: korvane-image destroy %s --yes "
		     "removes it",
		     image_path, image_name);
	printf("%s: created in %ld s; next: korvane-image install %s --setuid --translator "
	       "--enable\n",
	       image_name, seconds_since_start(), image_name);
}

// Whether anything is mounted at or beneath the image: a tree with mounts
// in it is not removed (its removal would go into what is mounted).
static bool
has_mounts(char *where, size_t size)
{
	FILE *f = fopen("/proc/self/mountinfo", "re");
	if (f == nullptr)
		err(1, "/proc/self/mountinfo");
	char line[8192];
	size_t len = strlen(image_path);
	bool found = false;
	while (!found && fgets(line, sizeof line, f) != nullptr) {
		char mount_point[4096];
		if (sscanf(line, "%*s %*s %*s %*s %4095s", mount_point) == 1 &&
		    strncmp(mount_point, image_path, len) == 0 &&
		    (mount_point[len] == '/' || mount_point[len] == '\0'))
			found = snprintf(where, size, "%s", mount_point) > 0;
	}
	fclose(f);
	return found;
}

static bool found_marked;
static void
note_marked(const marked_t &)
{
	found_marked = true;
}

static void
verb_destroy(const admin_args_t &a)
{
	int root = open_image_root();
	if (holds_integration(root))
		errx(1,
		     "%s holds the integration still: korvane-image remove %s --clean-host first",
		     image_path, image_name);
	close(root);
	for_each_marked(image_name, note_marked);
	if (found_marked)
		errx(1,
		     "the host holds definitions or launchers made for %s (korvane-image list %s): "
		     "korvane-image remove %s --clean-host first",
		     image_name, image_name, image_name);
	char where[4096];
	if (has_mounts(where, sizeof where))
		errx(1, "%s is mounted inside the image: umount it first", where);
	if (!a.yes)
		errx(1, "destroy deletes %s and all in it: korvane-image destroy %s --yes",
		     image_path, image_name);
	int images = open(ROUTE_IMAGES_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (images == -1 || !remove_tree(images, image_name))
		err(1, "cannot remove all of %s", image_path);
	printf("removed %s\n", image_path);
	remove_userns_pin();
}

int
main(int argc, char **argv)
{
	admin_args_t a;
	const char *why;
	if (!parse_admin_args(argc, argv, &a, &why)) {
		if (argc > 1)
			warnx("%s", why);
		usage(2);
	}
	if (a.verb == VERB_HELP)
		usage(0);
	if (a.verb == VERB_VERSION) {
		printf("korvane-image %s\n", KORVANE_VERSION);
		return 0;
	}
	if (a.image != nullptr) {
		if (!route_is_image_name(a.image))
			errx(2, "%s: not an image name (a directory name in %s)", a.image,
			     ROUTE_IMAGES_DIR);
		image_name = a.image;
		snprintf(image_path, sizeof image_path, "%s%s", ROUTE_IMAGES_DIR, a.image);
	}
	bool writes = a.verb != VERB_CHECK && a.verb != VERB_LIST;
	if (writes && geteuid() != 0)
		errx(1, "%s needs root", argv[1]);
	umask(022);
	switch (a.verb) {
	case VERB_INSTALL:
		verb_install(a);
		break;
	case VERB_CHECK:
		verb_check();
		break;
	case VERB_LIST:
		verb_list();
		break;
	case VERB_DELEGATION:
		verb_delegation(a);
		break;
	case VERB_REMOVE:
		verb_remove(a);
		break;
	case VERB_SHELL:
		verb_shell(a);
	case VERB_CREATE:
		verb_create(a);
		break;
	case VERB_DESTROY:
		verb_destroy(a);
		break;
	case VERB_TIDY:
		verb_tidy();
		break;
	case VERB_GIVE_IDS: {
		int root = open_image_root();
		if (!give_ids(root) && status == 0)
			printf("%s: its files have the guest's IDs already; nothing changed\n",
			       image_name);
		close(root);
		break;
	}
	default:
		usage(2);
	}
	return status;
}
