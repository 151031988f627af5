/*
 * Builds the init system table from init_systems.def, then maps list positions to converter or
 * cleaner programs, maps program names back to their system, and turns services into definition
 * file names, reducing them first to a unit base name under UNIT_BASE_NAME.
 */
#include "init_systems.h"

#include "check.h"
#include "service_names.h"

#include <climits>
#include <cstdio>
#include <cstring>

const init_system init_systems[INIT_SYSTEM_COUNT] = {
#define INIT_SYSTEM(id, name, definition, dir, own_dirs, rule, suffix, converter, cleaner)         \
	{name, definition, dir, own_dirs, rule, suffix, converter, cleaner},
#include "init_systems.def"
#undef INIT_SYSTEM
};

const init_system_id init_systems_acting_order[INIT_SYSTEM_COUNT] = {INIT_SYSV, INIT_UPSTART,
                                                                     INIT_SYSTEMD};

const char *
definition_program(int i)
{
	check(i >= 0 && i < DEFINITION_PROGRAM_COUNT);
	const init_system &sys = init_systems[init_systems_acting_order[i % INIT_SYSTEM_COUNT]];
	// With the three systems listed, i = 4 gives acting position 1, Upstart, and picks its
	// cleaner.
	return i < INIT_SYSTEM_COUNT ? sys.converter : sys.cleaner;
}

const init_system *
init_system_of_program(const char *program, bool *is_converter)
{
	for (const init_system &sys : init_systems) {
		if (strcmp(program, sys.converter) == 0 || strcmp(program, sys.cleaner) == 0) {
			*is_converter = strcmp(program, sys.converter) == 0;
			return &sys;
		}
	}
	return nullptr;
}

bool
definition_file_name(const init_system &sys, const char *service, char *file, size_t size)
{
	const char *stem = service;
	char base[NAME_MAX + 1];
	if (sys.rule == UNIT_BASE_NAME) {
		if (!unit_base_name(service, base, sizeof base))
			return false;
		stem = base;
	}
	// snprintf returns the whole length wanted, so a result equal to size means the terminator was
	// cut off.
	return (size_t)snprintf(file, size, "%s%s", stem, sys.suffix) < size;
}
