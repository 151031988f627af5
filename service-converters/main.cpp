// One of the converters and cleaners of an image's integration directory,
// chosen when it is built (DEFINITION_PROGRAM, a name from the table of
// init systems, init-systems/init_systems.def):
//
//   guest-service-converter NAME     the host's /etc/init.d/NAME
//   upstart-service-converter NAME   the host's /etc/init/NAME.conf
//   systemd-service-converter NAME   the host's /lib/systemd/system/BASE.service
//   guest-service-cleaner NAME, upstart-service-cleaner NAME,
//   systemd-service-cleaner NAME     remove those
//
// A converter makes the host definition from the guest's definition of the
// same path in the image, so that the guest's program runs through the
// translator wrapper, and marks it with the wrap marker. A cleaner removes a
// host definition that carries the marker. BASE is NAME up to its first
// '.'. They run as root for a guest caller: the image root comes from
// their own location, every guest file is read beneath it, and the host's
// files are written only in the definition's own directory.
#include "check.h"
#include "convert.h"
#include "die.h"
#include "frontend_layout.h"
#include "guest_file.h"
#include "init_systems.h"
#include "own_image_root.h"
#include "service_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef DEFINITION_PROGRAM
#error "DEFINITION_PROGRAM names the program being built"
#endif

static const char self[] = DEFINITION_PROGRAM;
#define USAGE "usage: " DEFINITION_PROGRAM " service-name"

static char guest_text[GUEST_FILE_MAX + 1];
static char host_text[8 * 1024 * 1024];

// The name is not printed: it may hold the very bytes that make it no
// service name.
static void
check_service_name(const char *name)
{
	if (!is_service_file_name(name))
		errx(1, "not a service name: one file name without control characters");
}

static void
convert(init_system_id kind, const char *root, const char *dir, const char *file)
{
	char guest_path[PATH_MAX];
	if ((size_t)snprintf(guest_path, sizeof guest_path, "%s/%s", dir, file) >=
	    sizeof guest_path)
		errx(1, "%s/%s: path too long", dir, file);
	size_t len = read_guest_file(root, guest_path, guest_text, sizeof guest_text);
	text_out out = {host_text, 0, sizeof host_text};
	mode_t mode = 0644;
	switch (kind) {
	case INIT_SYSV:
		make_sysv_script(&out, root, guest_path, guest_text);
		mode = 0755;
		break;
	case INIT_UPSTART: {
		refusal why = {};
		if (!make_upstart_job(&out, root, guest_text, &why))
			die_refused(guest_path, &why);
		break;
	}
	case INIT_SYSTEMD: {
		char prefix[PATH_MAX];
		guest_exec_path(root, prefix, sizeof prefix);
		refusal r;
		guest_facts facts;
		image_facts(&facts, root, guest_path);
		if (!take_crlf_line_ends(guest_text, &len, &r) ||
		    !make_systemd_unit(&out, root, prefix, guest_text, &facts, &r))
			die_refused(guest_path, &r);
		break;
	}
	case INIT_SYSTEM_COUNT:
		check(kind < INIT_SYSTEM_COUNT);
	}
	// Written after the guest's file was read, so that the new file's
	// status change is not older than the guest file's last change.
	write_definition(dir, file, &out, mode);
}

// Whether the host has a systemd unit file named unit in any of its unit
// directories: systemd then runs that, never a unit made of the script.
static bool
host_has_native_unit(const char *unit)
{
	const init_system &sys = init_systems[INIT_SYSTEMD];
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s/%s", sys.dir, unit);
	if (access(path, F_OK) == 0)
		return true;
	for (const char *d = sys.own_dirs; *d != '\0';) {
		size_t len = strcspn(d, ":");
		snprintf(path, sizeof path, "%.*s/%s", (int)len, d, unit);
		if (access(path, F_OK) == 0)
			return true;
		d += len + (d[len] == ':');
	}
	return false;
}

// Before the host's init script made for the guest goes: the unit that
// the host's systemd made of it stops (it would go on running the guest's
// daemon), and the runlevel links that the host's own tools made for it
// (update-rc.d, or systemctl enable through systemd-sysv-install) go.
static void
retire_init_script(const char *name)
{
	// systemd's SysV generator names the unit after the script, less ".sh".
	size_t len = strlen(name);
	if (len > 3 && strcmp(name + len - 3, ".sh") == 0)
		len -= 3;
	char unit[NAME_MAX + 16];
	snprintf(unit, sizeof unit, "%.*s.service", (int)len, name);
	if (!host_has_native_unit(unit))
		stop_generated_unit(unit);
	remove_runlevel_links(name);
}

int
main(int argc, char **argv)
{
	// Run as root for a caller, it must leave no core file and no memory
	// that someone else could read; the exec made it dumpable again.
	prctl(PR_SET_DUMPABLE, 0);
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		usage(USAGE, 0);
	if (argc == 2 && strcmp(argv[1], "--version") == 0)
		return printf("%s %s\n", self, KORVANE_VERSION), 0;
	if (argc != 2)
		usage(USAGE, EXIT_USAGE);
	const char *name = argv[1];
	check_service_name(name);
	char root[PATH_MAX];
	find_own_image_root(FRONTEND_INTEGRATION_DIR, root, sizeof root);
	umask(022);

	bool converter = false;
	const init_system *sys = init_system_of_program(self, &converter);
	check(sys != nullptr);
	init_system_id kind = static_cast<init_system_id>(sys - init_systems);
	// The file name is made before anything is read or written, so that a
	// name without one is refused at once.
	char file[NAME_MAX + 16];
	if (!definition_file_name(*sys, name, file, sizeof file))
		errx(1, "%s",
		     sys->rule == UNIT_BASE_NAME ? "no unit name can be made of the service name"
		                                 : "the service name is too long");
	const char *dir = sys->dir;
	void (*before_removal)(const char *) = nullptr;
	if (kind == INIT_SYSTEMD)
		before_removal = stop_host_unit;
	else if (kind == INIT_SYSV)
		before_removal = retire_init_script;

	// A host without Upstart gets no Upstart job, nor its directory.
	struct stat st;
	if (converter && kind == INIT_UPSTART && stat(dir, &st) != 0 && errno == ENOENT) {
		printf("%s: the host has no %s (no Upstart); no job made\n", self, dir);
		return 0;
	}
	if (converter) {
		convert(kind, root, dir, file);
	} else if (!clean_definition(dir, file, before_removal)) {
		printf("%s: %s/%s is not there\n", self, dir, file);
		return 0;
	}
	reload_host_systemd();
	return 0;
}
