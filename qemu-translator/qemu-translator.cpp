// qemu-translator HOST-PATH ARGV0 [ARG ...]
//
// The translator wrapper over QEMU user-mode emulation. HOST-PATH is a guest
// executable as the host sees it, /opt/korvane/images/NAME/GUEST-PATH; the
// program enters the image root /opt/korvane/images/NAME and becomes
// GUEST-PATH there with the argument vector ARGV0 ARG ..., in the same
// process: the PID, the signal dispositions, the standard streams and the
// environment carry over, and the guest program's exit status is the
// caller's to see.
//
// A guest program of the host's own architecture needs nothing more. A
// foreign one is run by the kernel through a binfmt_misc handler, which must
// carry the F flag: the handler's interpreter is then opened when it is
// registered, on the host, and stays usable after the root changed to the
// image. The host's own handler is used when it has one; otherwise the
// process makes a user and mount namespace of its own, mounts a private
// binfmt_misc instance there and registers the rule that the host's
// binfmt.d holds for the architecture (qemu-user-static installs them).
// The machine's global binfmt_misc is never written.
//
// Nothing of the environment is read: the image, the architecture and the
// handler come from the path, the guest's files and the host's files.
#include "open_in_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <err.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#define IMAGES_DIR "/opt/korvane/images/"
#define BINFMT_DIR "/proc/sys/fs/binfmt_misc"
#define USAGE "usage: qemu-translator /opt/korvane/images/NAME/PATH argv0 [arg ...]"

// As env(1) and the shells have it: 127 when the program is not there to
// run, 126 when it is there and cannot be run.
#define EXIT_NOT_FOUND 127
#define EXIT_CANNOT_RUN 126

// The kernel matches a binfmt_misc rule against the first bytes of a file.
#define HEADER_SIZE 256
// A script's interpreter may be a script in turn; the kernel stops at 4.
#define MAX_SCRIPT_DEPTH 4

struct header_t {
	unsigned char bytes[HEADER_SIZE];
	size_t len;
};

// A binfmt_misc rule by magic: the header matches when, at offset, its bytes
// agree with magic wherever mask has a bit set.
struct rule_t {
	unsigned offset;
	unsigned char magic[128], mask[128];
	size_t len;
};

static const char *host_path;

[[noreturn]] static void
usage(int status)
{
	fprintf(status == 0 ? stdout : stderr, "%s\n", USAGE);
	exit(status);
}

// Splits HOST-PATH into the image root and the guest path inside it (one
// leading slash kept). False when it names no program inside an image.
static bool
split_host_path(const char *path, char *root, size_t root_size, const char **guest_path)
{
	size_t dir_len = strlen(IMAGES_DIR);
	if (strncmp(path, IMAGES_DIR, dir_len) != 0)
		return false;
	const char *name = path + dir_len;
	const char *slash = strchr(name, '/');
	if (slash == nullptr)
		return false;
	size_t name_len = (size_t)(slash - name);
	if (name_len == 0 || (name_len == 1 && name[0] == '.') ||
	    (name_len == 2 && name[0] == '.' && name[1] == '.'))
		return false;
	if (dir_len + name_len >= root_size)
		return false;
	memcpy(root, path, dir_len + name_len);
	root[dir_len + name_len] = 0;
	while (slash[1] == '/')
		slash++;
	*guest_path = slash;
	return slash[1] != 0;
}

static bool
read_header(int fd, header_t *h)
{
	ssize_t n = pread(fd, h->bytes, sizeof h->bytes, 0);
	h->len = n > 0 ? (size_t)n : 0;
	return n >= 0;
}

// A script's interpreter, as the kernel takes it from the "#!" line: the
// first word after the marker, up to a blank or the end of the line.
static bool
script_interpreter(const header_t *h, char *into, size_t size)
{
	if (h->len < 3 || h->bytes[0] != '#' || h->bytes[1] != '!')
		return false;
	size_t i = 2;
	while (i < h->len && (h->bytes[i] == ' ' || h->bytes[i] == '\t'))
		i++;
	size_t n = 0;
	while (i < h->len && h->bytes[i] != ' ' && h->bytes[i] != '\t' && h->bytes[i] != '\n' &&
	       h->bytes[i] != 0 && n + 1 < size)
		into[n++] = (char)h->bytes[i++];
	into[n] = 0;
	return n > 0;
}

// The header of the program the kernel will load for the guest path:
// the file itself, or the interpreter of a script, followed through the
// image. False when a file on the way cannot be read; the kernel is then
// left to say what is wrong when it runs the program.
static bool
program_header(int root_fd, const char *guest_path, header_t *h)
{
	char path[4096];
	snprintf(path, sizeof path, "%s", guest_path);
	for (int depth = 0; depth <= MAX_SCRIPT_DEPTH; depth++) {
		int fd = open_in_image(root_fd, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
		if (fd < 0)
			return false;
		bool ok = read_header(fd, h);
		close(fd);
		if (!ok || !script_interpreter(h, path, sizeof path))
			return ok;
	}
	return false;
}

static bool
is_elf(const header_t *h)
{
	return h->len >= sizeof(Elf32_Ehdr) && memcmp(h->bytes, ELFMAG, SELFMAG) == 0;
}

// e_machine sits at the same offset in both ELF classes, in the file's own
// byte order.
static unsigned
elf_machine(const header_t *h)
{
	unsigned lo = h->bytes[18], hi = h->bytes[19];
	return h->bytes[EI_DATA] == ELFDATA2MSB ? (lo << 8 | hi) : (hi << 8 | lo);
}

static const char *
machine_name(unsigned machine, char *buf, size_t size)
{
	switch (machine) {
	case EM_X86_64:
		return "x86_64";
	case EM_386:
		return "i386";
	case EM_AARCH64:
		return "aarch64";
	case EM_ARM:
		return "arm";
	case EM_RISCV:
		return "riscv";
	case EM_PPC64:
		return "ppc64";
	case EM_PPC:
		return "ppc";
	case EM_S390:
		return "s390x";
	case EM_MIPS:
		return "mips";
	case EM_LOONGARCH:
		return "loongarch64";
	default:
		snprintf(buf, size, "ELF machine %u", machine);
		return buf;
	}
}

// The machine this program was built for: what the kernel runs without a
// handler. Known at build time, so that no /proc is needed to tell.
#if defined(__x86_64__)
#define HOST_MACHINE EM_X86_64
#elif defined(__aarch64__)
#define HOST_MACHINE EM_AARCH64
#elif defined(__i386__)
#define HOST_MACHINE EM_386
#elif defined(__arm__)
#define HOST_MACHINE EM_ARM
#elif defined(__riscv)
#define HOST_MACHINE EM_RISCV
#elif defined(__powerpc64__)
#define HOST_MACHINE EM_PPC64
#elif defined(__s390x__)
#define HOST_MACHINE EM_S390
#elif defined(__loongarch64)
#define HOST_MACHINE EM_LOONGARCH
#else
#error "the ELF machine of this architecture is not known here"
#endif

static int
hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The bytes of a rule's magic or mask field as binfmt.d writes them: plain
// characters and \xHH escapes. False when it does not fit.
static bool
decode_field(const char *text, size_t text_len, unsigned char *into, size_t size, size_t *len)
{
	size_t n = 0;
	for (size_t i = 0; i < text_len; i++) {
		if (n == size)
			return false;
		if (text[i] == '\\' && i + 3 < text_len && text[i + 1] == 'x' &&
		    hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
			into[n++] =
			    (unsigned char)(hex_digit(text[i + 2]) << 4 | hex_digit(text[i + 3]));
			i += 3;
		} else {
			into[n++] = (unsigned char)text[i];
		}
	}
	*len = n;
	return true;
}

static bool
rule_matches(const rule_t *r, const header_t *h)
{
	if (r->len == 0 || r->offset + r->len > h->len)
		return false;
	for (size_t i = 0; i < r->len; i++)
		if (((h->bytes[r->offset + i] ^ r->magic[i]) & r->mask[i]) != 0)
			return false;
	return true;
}

// --- the host's own handlers ------------------------------------------

// The lines of a registered entry: "enabled", "interpreter PATH",
// "flags: POCF", "offset N", "magic HEX", "mask HEX".
static bool
entry_serves(const char *text, const header_t *h)
{
	if (strncmp(text, "enabled\n", 8) != 0)
		return false;
	rule_t r = {};
	const char *flags = strstr(text, "\nflags: ");
	const char *offset = strstr(text, "\noffset ");
	const char *magic = strstr(text, "\nmagic ");
	const char *mask = strstr(text, "\nmask ");
	if (flags == nullptr || offset == nullptr || magic == nullptr)
		return false;
	const char *flags_end = strchr(flags + 1, '\n');
	if (flags_end == nullptr ||
	    memchr(flags + 8, 'F', (size_t)(flags_end - flags - 8)) == nullptr)
		return false;
	r.offset = (unsigned)strtoul(offset + 8, nullptr, 10);
	for (const char *p = magic + 7; hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0; p += 2) {
		if (r.len == sizeof r.magic)
			return false;
		r.magic[r.len] = (unsigned char)(hex_digit(p[0]) << 4 | hex_digit(p[1]));
		r.mask[r.len++] = 0xff;
	}
	if (mask != nullptr) {
		size_t n = 0;
		for (const char *p = mask + 6;
		     hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0 && n < r.len; p += 2)
			r.mask[n++] = (unsigned char)(hex_digit(p[0]) << 4 | hex_digit(p[1]));
	}
	return rule_matches(&r, h);
}

static bool
read_small_file(int dir_fd, const char *name, char *into, size_t size)
{
	int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, into, size - 1);
	close(fd);
	into[n > 0 ? n : 0] = 0;
	return n > 0;
}

// True when the binfmt_misc that this process sees (the host's, or one it
// inherited from a caller's namespace) has an enabled handler with the F
// flag for the program.
static bool
registered_handler_serves(const header_t *h)
{
	struct statfs fs;
	if (statfs(BINFMT_DIR, &fs) != 0 || fs.f_type != BINFMTFS_MAGIC)
		return false;
	int dir_fd = open(BINFMT_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd < 0)
		return false;
	char text[4096];
	bool found = false;
	if (read_small_file(dir_fd, "status", text, sizeof text) &&
	    strcmp(text, "enabled\n") == 0) {
		DIR *d = fdopendir(dup(dir_fd));
		for (struct dirent *e; d != nullptr && !found && (e = readdir(d)) != nullptr;) {
			if (e->d_type != DT_REG || strcmp(e->d_name, "register") == 0 ||
			    strcmp(e->d_name, "status") == 0)
				continue;
			found = read_small_file(dir_fd, e->d_name, text, sizeof text) &&
			        entry_serves(text, h);
		}
		if (d != nullptr)
			closedir(d);
	}
	close(dir_fd);
	return found;
}

// --- a private handler ---------------------------------------------------

// The fields of a binfmt.d line, ":name:type:offset:magic:mask:interpreter:flags"
// (the first character is the separator). The rule it makes, with the F
// flag added, goes into register_line. False when the line is no magic
// rule for this header.
static bool
binfmt_d_line_serves(const char *line, const header_t *h, char *register_line, size_t size)
{
	char sep = line[0];
	if (sep == 0 || sep == '#' || sep == ';' || sep == '\n')
		return false;
	const char *field[8];
	size_t field_len[8];
	const char *p = line + 1;
	for (int i = 0; i < 7; i++) {
		const char *end = strchr(p, sep);
		if (i == 6)
			end = p + strcspn(p, "\n");
		else if (end == nullptr)
			return false;
		field[i] = p;
		field_len[i] = (size_t)(end - p);
		p = end + 1;
	}
	if (field_len[1] != 1 || field[1][0] != 'M')
		return false;
	rule_t r = {};
	size_t mask_len = 0;
	r.offset = (unsigned)strtoul(field[2], nullptr, 10);
	if (!decode_field(field[3], field_len[3], r.magic, sizeof r.magic, &r.len) ||
	    !decode_field(field[4], field_len[4], r.mask, sizeof r.mask, &mask_len))
		return false;
	if (mask_len == 0)
		memset(r.mask, 0xff, sizeof r.mask);
	else if (mask_len != r.len)
		return false;
	if (!rule_matches(&r, h))
		return false;
	bool has_f = memchr(field[6], 'F', field_len[6]) != nullptr;
	int n = snprintf(register_line, size, "%.*s%s", (int)(field[6] + field_len[6] - line), line,
	                 has_f ? "" : "F");
	return n > 0 && (size_t)n < size;
}

static bool
rule_file_serves(int dir_fd, const char *name, const header_t *h, char *register_line, size_t size)
{
	size_t len = strlen(name);
	if (len < 6 || strcmp(name + len - 5, ".conf") != 0)
		return false;
	int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
	if (f == nullptr) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	char line[1024];
	bool found = false;
	while (!found && fgets(line, sizeof line, f) != nullptr)
		found = binfmt_d_line_serves(line, h, register_line, size);
	fclose(f);
	return found;
}

// The rule files as systemd-binfmt reads them: an administrator's file in
// /etc/binfmt.d stands in place of the package's of the same name.
static bool
find_binfmt_d_rule(const header_t *h, char *register_line, size_t size)
{
	static const char *const dirs[] = {"/etc/binfmt.d", "/usr/lib/binfmt.d"};
	int etc_fd = open(dirs[0], O_PATH | O_DIRECTORY | O_CLOEXEC);
	bool found = false;
	for (const char *dir : dirs) {
		DIR *d = opendir(dir);
		if (d == nullptr)
			continue;
		bool in_etc = dir == dirs[0];
		for (struct dirent *e; !found && (e = readdir(d)) != nullptr;) {
			if (!in_etc && etc_fd >= 0 && faccessat(etc_fd, e->d_name, F_OK, 0) == 0)
				continue;
			found = rule_file_serves(dirfd(d), e->d_name, h, register_line, size);
		}
		closedir(d);
		if (found)
			break;
	}
	if (etc_fd >= 0)
		close(etc_fd);
	return found;
}

static void
write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		err(EXIT_CANNOT_RUN, "cannot open %s", path);
	size_t len = strlen(text);
	if (write(fd, text, len) != (ssize_t)len)
		err(EXIT_CANNOT_RUN, "cannot write %s", path);
	close(fd);
}

// Writes the map of the new namespace so that every ID of this one maps to
// itself: the lines of own ("INSIDE OUTSIDE COUNT", as this namespace sees
// them) become "INSIDE INSIDE COUNT". In the host's namespace that is the
// whole range; in a container's, the part it has.
static void
write_identity_map(const char *own, const char *target)
{
	int fd = open(own, O_RDONLY | O_CLOEXEC);
	char text[4096];
	ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
	if (n < 0)
		err(EXIT_CANNOT_RUN, "cannot read %s", own);
	close(fd);
	text[n] = 0;
	char map[4096];
	size_t len = 0;
	for (char *p = text, *end; *p != 0; p = end) {
		unsigned long first = strtoul(p, &end, 10);
		strtoul(end, &end, 10);
		unsigned long count = strtoul(end, &end, 10);
		while (*end == ' ' || *end == '\n')
			end++;
		if (end == p || count == 0)
			errx(EXIT_CANNOT_RUN, "%s: cannot read the map", own);
		int w = snprintf(map + len, sizeof map - len, "%lu %lu %lu\n", first, first, count);
		if (w < 0 || (size_t)w >= sizeof map - len)
			errx(EXIT_CANNOT_RUN, "%s: too many ranges", own);
		len += (size_t)w;
	}
	write_file(target, map);
}

// A process cannot give itself a map of more than its own identity: a
// short-lived child, still in this user namespace, writes the maps of the
// parent's new one, so that files, owners and permissions read the same
// inside as outside.
static void
enter_user_namespace()
{
	int go[2];
	if (pipe2(go, O_CLOEXEC) != 0)
		err(EXIT_CANNOT_RUN, "pipe");
	pid_t parent = getpid();
	pid_t helper = fork();
	if (helper < 0)
		err(EXIT_CANNOT_RUN, "fork");
	if (helper == 0) {
		close(go[1]);
		char byte;
		if (read(go[0], &byte, 1) != 1)
			_exit(1);
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/uid_map", (int)parent);
		write_identity_map("/proc/self/uid_map", path);
		snprintf(path, sizeof path, "/proc/%d/gid_map", (int)parent);
		write_identity_map("/proc/self/gid_map", path);
		_exit(0);
	}
	close(go[0]);
	int unshared = unshare(CLONE_NEWUSER | CLONE_NEWNS);
	int saved = errno;
	if (unshared == 0 && write(go[1], "g", 1) != 1)
		err(EXIT_CANNOT_RUN, "pipe");
	close(go[1]);
	int status = 0;
	while (waitpid(helper, &status, 0) < 0 && errno == EINTR)
		;
	errno = saved;
	if (unshared != 0)
		err(EXIT_CANNOT_RUN, "cannot make a user namespace for a private binfmt_misc");
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		errx(EXIT_CANNOT_RUN, "cannot map the identities of the user namespace");
}

static void
register_private_handler(const char *rule)
{
	enter_user_namespace();
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		err(EXIT_CANNOT_RUN, "cannot make the mounts private");
	if (mount("binfmt_misc", BINFMT_DIR, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
	          nullptr) != 0)
		err(EXIT_CANNOT_RUN, "cannot mount a private binfmt_misc on %s", BINFMT_DIR);
	write_file(BINFMT_DIR "/register", rule);
}

// Makes sure the kernel can run the program, whose header is h, once the
// root is the image's.
static void
provide_handler(const header_t *h)
{
	char name[32];
	const char *arch = machine_name(elf_machine(h), name, sizeof name);
	if (registered_handler_serves(h))
		return;
	char rule[1100];
	if (!find_binfmt_d_rule(h, rule, sizeof rule))
		errx(EXIT_CANNOT_RUN,
		     "%s: cannot run %s programs: no binfmt_misc handler for them, neither "
		     "registered with the F flag nor in /etc/binfmt.d or /usr/lib/binfmt.d "
		     "(qemu-user-static provides them)",
		     host_path, arch);
	if (geteuid() != 0)
		errx(EXIT_CANNOT_RUN,
		     "%s: cannot run %s programs: the host has no binfmt_misc handler for them "
		     "with the F flag, and only root can set up a private one",
		     host_path, arch);
	register_private_handler(rule);
}

static void
enter_root(int root_fd, const char *root)
{
	if (fchdir(root_fd) != 0 || chroot(".") != 0)
		err(EXIT_CANNOT_RUN, "cannot change root to %s", root);
	if (chdir("/") != 0)
		err(EXIT_CANNOT_RUN, "cannot change directory to / in %s", root);
	close(root_fd);
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		printf("qemu-translator %s\n", KORVANE_VERSION);
		return 0;
	}
	if (argc < 3)
		usage(2);
	host_path = argv[1];
	char root[4096];
	const char *guest_path;
	if (!split_host_path(host_path, root, sizeof root, &guest_path))
		errx(EXIT_NOT_FOUND, "%s: not a program inside an image, %sNAME/PATH", host_path,
		     IMAGES_DIR);
	int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root_fd < 0)
		err(EXIT_NOT_FOUND, "%s: no image at %s", host_path, root);

	header_t h;
	if (program_header(root_fd, guest_path, &h) && is_elf(&h) &&
	    elf_machine(&h) != HOST_MACHINE)
		provide_handler(&h);

	enter_root(root_fd, root);
	execv(guest_path, argv + 2);
	err(errno == ENOENT || errno == ENOTDIR ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN,
	    "cannot run %s in %s", guest_path, root);
}
