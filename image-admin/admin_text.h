// The pure part of korvane-image: its command line, the rewriting of the
// delegation switch and the reading of the marks of what was made on the
// host for a guest. No side effects, so that each can be tried on its own.
#pragma once

#include <cstddef>

enum admin_verb_t {
	VERB_HELP,
	VERB_VERSION,
	VERB_INSTALL,
	VERB_CHECK,
	VERB_LIST,
	VERB_DELEGATION,
	VERB_REMOVE,
	VERB_SHELL,
	VERB_CREATE,
	VERB_DESTROY,
	VERB_TIDY,
	VERB_GIVE_IDS
};

struct admin_args_t {
	admin_verb_t verb;
	const char *image; // the image's name; NULL for list without one
	bool setuid;       // install --setuid
	bool translator;   // install --translator
	bool enable;       // install --enable
	bool on;           // delegation on
	bool stop_units;   // delegation off --stop-units
	bool clean_host;   // remove --clean-host
	bool no_setuid;    // install --no-setuid
	bool yes;          // destroy --yes
	const char *user;  // shell --user USER; NULL: root
	const char *suite; // create --suite SUITE; NULL: the host's
	const char *arch;  // create --arch ARCH; NULL: the host's
	// shell -- COMMAND...: the command's words (NULL-terminated, within
	// argv); NULL for the login shell
	char *const *command;
};

// Reads the command line. Returns false, with *why set to what is wrong,
// when it is not one of the accepted forms.
bool parse_admin_args(int argc, char *const *argv, admin_args_t *args, const char **why);

// The text of the guest configuration with the delegation switch set to
// on, from the old text (len bytes, zero-terminated, NULL when there was
// no file), as the front end reads it: the first occurrence of the key
// decides. Where that occurrence begins a line and is followed by '=', the
// rest of its line becomes the value; otherwise a line of the key goes in
// front of the text. Every other byte stays. Returns the new length, or 0
// when it does not fit in out (size bytes, with a terminator).
size_t set_delegation_text(const char *old, size_t len, bool on, char *out, size_t size);

// The value of the launcher mark (the key at the start of a line, then
// '=', up to the line's end) in text, copied into image (size bytes).
// False when the text has no such line or the value does not fit.
bool launcher_mark_image(const char *text, char *image, size_t size);

// The kinds of host definition that the converters write, with the host
// directory, the suffix a name of that kind has there and whether the host's
// systemd runs it as a unit of its own name.
struct definition_kind_t {
	const char *dir; // absolute, without a trailing slash; the guest's is the same
	const char *suffix;
	const char *unit_suffix; // appended to the name less suffix; NULL: no unit
	bool disable;            // the unit is disabled as well as stopped
};
enum { DEFINITION_KIND_COUNT = 3 };
extern const definition_kind_t definition_kinds[DEFINITION_KIND_COUNT];

// The systemd unit of the host definition name of the kind, into unit
// (size bytes); false when it has none or it does not fit.
bool definition_unit(const definition_kind_t &kind, const char *name, char *unit, size_t size);

// What install was asked for an image, kept in the image so that a later
// install adds to it and check knows what to expect.
struct install_record_t {
	bool setuid, translator, enable;
};

// The record of old (nothing asked, when there was none) with what args
// ask: an option given is added, --no-setuid takes set-user-ID away, and
// whatever is not named stays as it was.
install_record_t merge_install_record(const install_record_t &old, const admin_args_t &args);

// The record as its file holds it: one "KEY=yes|no" line each.
size_t format_install_record(const install_record_t &r, char *out, size_t size);

// The record read from its file's text; a key missing or not understood
// counts as not asked.
install_record_t parse_install_record(const char *text);

// A diversion of the guest's dpkg: where the file it diverts is put, and
// for which package, or none for a local one (the administrator's own).
struct diversion_t {
	bool found;
	bool local;
	char to[256];
	char package[128];
};

// The diversion of the guest file from (an absolute path) in text, the
// guest's /var/lib/dpkg/diversions: three lines a diversion, the file, where
// it goes, and its package (":" for a local one). Not found when it is not
// there whole, or a line of it does not fit.
diversion_t find_diversion(const char *text, const char *from);
