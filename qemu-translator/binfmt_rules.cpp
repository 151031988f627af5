#include "binfmt_rules.h"
#include "open_in_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

static bool
read_header(int fd, header_t *h)
{
	ssize_t n = pread(fd, h->bytes, sizeof h->bytes, 0);
	h->len = n > 0 ? (size_t)n : 0;
	return n >= 0;
}

static bool
is_space_or_tab(unsigned char c)
{
	return c == ' ' || c == '\t';
}

// The byte at i of the header as the kernel sees it: the file's first
// bytes, then zeros up to HEADER_SIZE.
static unsigned char
header_byte(const header_t *h, size_t i)
{
	return i < h->len ? h->bytes[i] : 0;
}

bool
script_interpreter(const header_t *h, char *into, size_t size)
{
	if (size == 0 || header_byte(h, 0) != '#' || header_byte(h, 1) != '!')
		return false;
	// The line ends at a line feed among the header's bytes. Without one,
	// the interpreter's name must end at a blank or a zero byte before the
	// header's last byte, or it may be cut short and the kernel refuses.
	size_t end = 0;
	while (end < HEADER_SIZE && header_byte(h, end) != '\n')
		end++;
	if (end == HEADER_SIZE) {
		size_t first = 2;
		while (first < HEADER_SIZE - 1 && is_space_or_tab(header_byte(h, first)))
			first++;
		size_t t = first;
		while (t <= HEADER_SIZE - 1 && header_byte(h, t) != 0 &&
		       !is_space_or_tab(header_byte(h, t)))
			t++;
		if (t > HEADER_SIZE - 1)
			return false;
		end = HEADER_SIZE - 1;
	}
	size_t i = 2;
	while (i < end && is_space_or_tab(header_byte(h, i)))
		i++;
	size_t n = 0;
	for (; i < end && header_byte(h, i) != 0 && !is_space_or_tab(header_byte(h, i)); i++) {
		if (n + 1 >= size)
			return false;
		into[n++] = (char)header_byte(h, i);
	}
	into[n] = 0;
	return n > 0;
}

// The header of the program the kernel will load for the guest path:
// the file itself, or the interpreter of a script, followed through the
// image. False when a file on the way cannot be read; the kernel is then
// left to say what is wrong when it runs the program.
bool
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

bool
is_elf(const header_t *h)
{
	return h->len >= sizeof(Elf32_Ehdr) && memcmp(h->bytes, ELFMAG, SELFMAG) == 0;
}

// e_machine sits at the same offset in both ELF classes, in the file's own
// byte order.
unsigned
elf_machine(const header_t *h)
{
	unsigned lo = h->bytes[18], hi = h->bytes[19];
	return h->bytes[EI_DATA] == ELFDATA2MSB ? (lo << 8 | hi) : (hi << 8 | lo);
}

const char *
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
bool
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
bool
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
