// The init systems that the bridge keeps in step with a guest's: where the
// host keeps a definition, what its file is called, and the converter and
// cleaner that make and remove it. The bridge, the converters and cleaners,
// the administrator's command and the build all take them from here.
#pragma once

#include <cstddef>

enum init_system_id {
#define INIT_SYSTEM(id, ...) id,
#include "init_systems.def"
#undef INIT_SYSTEM
	INIT_SYSTEM_COUNT
};

// What a definition's file is named for: the service name itself, or the
// systemd unit it stands for (service-names/).
enum definition_name_rule { SERVICE_NAME, UNIT_BASE_NAME };

struct init_system {
	const char *name;       // as messages call the system
	const char *definition; // as messages call one definition of it
	const char *dir;        // the host's definitions, without a final '/'
	// Further directories, colon-separated, whose definitions are the
	// host's own alone; "" for none.
	const char *own_dirs;
	definition_name_rule rule;
	const char *suffix; // after the name in the definition's file name
	const char *converter, *cleaner;
};

// In the order the bridge checks them (Upstart, SysV, systemd).
extern const init_system init_systems[INIT_SYSTEM_COUNT];

// The order in which the bridge runs their converters and cleaners, SysV
// first: a cleaner ends the request, so this order decides which of two
// due removals happens. The programs are listed in it too.
extern const init_system_id init_systems_acting_order[INIT_SYSTEM_COUNT];

// The converters, then the cleaners, each in the acting order: the
// programs that go into an image's integration directory beside the front
// ends, as they are installed and checked.
enum { DEFINITION_PROGRAM_COUNT = 2 * INIT_SYSTEM_COUNT };
const char *definition_program(int i);

// The init system whose converter or cleaner is called program, and which
// of the two it is; null when it is neither.
const init_system *init_system_of_program(const char *program, bool *is_converter);

// The file name (no directory) of the service's definition into file (size
// bytes). False when none can be made: a unit base name longer than a file
// name or with a byte no unit name holds, or a name that does not fit.
bool definition_file_name(const init_system &sys, const char *service, char *file, size_t size);
