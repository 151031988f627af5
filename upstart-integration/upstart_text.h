// The bridge's reading of text: the delegation switch of the guest
// configuration, the service name among a request's arguments and the
// systemd unit base name. Pure functions without side effects, so that
// they can be exercised on their own with any input.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The guest configuration key that turns delegation on.
extern const char delegation_key[];

// Verbs of the tools' command lines, in the order in which they are tried.
struct verb_table_t {
	const char *const *verbs;
	int count;
};
extern const verb_table_t control_verbs, update_rc_verbs, systemctl_verbs;

// Reads the delegation switch from the text of a configuration file of
// size bytes; text[size] must be a zero byte. Returns false when the key is
// not in the text (as a zero-terminated string); otherwise sets *on.
bool read_delegation_switch(const char *text, off_t size, bool *on);

// The argument at name_offset from the first argument that equals a verb
// of the table, or NULL when there is no such verb or no argument there.
char *find_service_name(int argc, char **argv, const verb_table_t &verbs, int name_offset);

// The room of the bridge's path buffers, terminator included.
enum { BRIDGE_PATH_SIZE = 4096 };

// Joins the parts into buf, of BRIDGE_PATH_SIZE bytes. Returns false, with
// nothing written, when they do not fit with the terminator.
bool join_path(char *buf, const char *a, const char *b, const char *c = "");

// The longest terminal or locale value passed on to a root program.
enum { SETTING_VALUE_MAX = 127 };

// Whether the environment entry NAME=VALUE is a terminal or locale setting
// of the caller's that a program run as root for it may see: TERM, LANG or
// an LC_ variable whose value names no file (a '/' would point a locale or
// terminal description lookup at the caller's own files) and is of a
// setting's length.
bool is_passed_setting(const char *entry);

// The service-name rule and the unit base name are service_names.h's,
// which the converters share.
#include "service_names.h"
