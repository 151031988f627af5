// How a guest program's architecture is told and which binfmt_misc handler
// of the host runs it: what the translator decides by, and what the
// administrator's check reports.
#pragma once

#include <cstddef>
#include <elf.h>

// The kernel matches a binfmt_misc rule against the first bytes of a file.
#define HEADER_SIZE 256
// A script's interpreter may be a script in turn; the kernel stops at 4.
#define MAX_SCRIPT_DEPTH 4

struct header_t {
	unsigned char bytes[HEADER_SIZE];
	size_t len;
};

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

#define BINFMT_DIR "/proc/sys/fs/binfmt_misc"

// A binfmt_misc rule by magic: the header matches when, at offset, its bytes
// agree with magic wherever mask has a bit set.
struct rule_t {
	unsigned offset;
	unsigned char magic[128], mask[128];
	size_t len;
};

// The header of the program the kernel will load for the guest path:
// the file itself, or the interpreter of a script, followed through the
// image. False when a file on the way cannot be read; the kernel is then
// left to say what is wrong when it runs the program.
bool program_header(int root_fd, const char *guest_path, header_t *h);

// A script's interpreter, as the kernel takes it from the header's "#!"
// line: the first word after the marker and any blanks, up to a blank, a
// zero byte or the line's end. False when the header is no script's, when
// the line names none, or when it has no line end and the word may have
// been cut short at the header's end (the kernel refuses to run it then),
// or when it does not fit size.
bool script_interpreter(const header_t *h, char *into, size_t size);

bool is_elf(const header_t *h);

// e_machine sits at the same offset in both ELF classes, in the file's own
// byte order.
unsigned elf_machine(const header_t *h);

const char *machine_name(unsigned machine, char *buf, size_t size);

// True when the binfmt_misc that this process sees (the host's, or one it
// inherited from a caller's namespace) has an enabled handler with the F
// flag for the program.
bool registered_handler_serves(const header_t *h);

// The rule files as systemd-binfmt reads them: an administrator's file in
// /etc/binfmt.d stands in place of the package's of the same name.
bool find_binfmt_d_rule(const header_t *h, char *register_line, size_t size);
