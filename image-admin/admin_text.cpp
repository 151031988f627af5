/*
 * Reads korvane-image's command line into admin_args_t and turns small texts to and from what the
 * tool keeps: the delegation line of the guest configuration, the launcher mark, the systemd unit
 * of a host definition, the install record and a dpkg diversion. Every function works only on the
 * buffers it is given and reports a result that does not fit as false or 0, so the caller decides
 * what to do. parse_admin_args must come first, since merge_install_record reads its flags;
 * format_install_record and parse_install_record share one key table, so what one writes the other
 * reads back.
 */
#include "admin_text.h"

#include "launcher_marker.h"
#include "upstart_text.h"

#include <cstdio>
#include <cstring>

// The init script kind has an empty suffix, so any name in /etc/init.d counts and gets ".service";
// upstart jobs have no unit; only native units are disabled as well as stopped.
const definition_kind_t definition_kinds[DEFINITION_KIND_COUNT] = {
    {"/etc/init.d", "", ".service", false},
    {"/etc/init", ".conf", NULL, false},
    {"/lib/systemd/system", ".service", ".service", true},
};

// Takes the options that the verb allows; anything else is refused.
static bool
take_option(const char *arg, admin_args_t *args)
{
	// A pointer to a member lets one table set whichever flag the option names.
	struct option_t {
		admin_verb_t verb;
		const char *name;
		bool admin_args_t::*flag;
	};
	static const option_t options[] = {
	    {VERB_INSTALL, "--setuid", &admin_args_t::setuid},
	    {VERB_INSTALL, "--translator", &admin_args_t::translator},
	    {VERB_INSTALL, "--enable", &admin_args_t::enable},
	    {VERB_DELEGATION, "--stop-units", &admin_args_t::stop_units},
	    {VERB_REMOVE, "--clean-host", &admin_args_t::clean_host},
	    {VERB_INSTALL, "--no-setuid", &admin_args_t::no_setuid},
	    {VERB_DESTROY, "--yes", &admin_args_t::yes},
	};
	for (const option_t &o : options) {
		// The verb must match too, so another verb's option, such as --clean-host for install,
		// falls through and is refused as unknown.
		if (o.verb == args->verb && strcmp(arg, o.name) == 0) {
			args->*o.flag = true;
			return true;
		}
	}
	return false;
}

// Where the value of the verb's option arg goes, or NULL when arg is no
// option of the verb's that takes one.
static const char **
value_slot(const char *arg, admin_args_t *args)
{
	if (args->verb == VERB_SHELL && strcmp(arg, "--user") == 0)
		return &args->user;
	if (args->verb == VERB_CREATE && strcmp(arg, "--suite") == 0)
		return &args->suite;
	if (args->verb == VERB_CREATE && strcmp(arg, "--arch") == 0)
		return &args->arch;
	return NULL;
}

// A value that cannot be taken for an option or an empty word.
static bool
is_value(const char *word)
{
	// argv ends with a NULL after its last word, so an option given last finds NULL here and is
	// refused.
	return word != NULL && word[0] != '\0' && word[0] != '-';
}

bool
parse_admin_args(int argc, char *const *argv, admin_args_t *args, const char **why)
{
	static const struct {
		const char *word;
		admin_verb_t verb;
		int operands_min, operands_max;
	} verbs[] = {
	    {"install", VERB_INSTALL, 1, 1},   {"check", VERB_CHECK, 1, 1},
	    {"list", VERB_LIST, 0, 1},         {"delegation", VERB_DELEGATION, 1, 1},
	    {"remove", VERB_REMOVE, 1, 1},     {"shell", VERB_SHELL, 1, 1},
	    {"create", VERB_CREATE, 1, 1},     {"destroy", VERB_DESTROY, 1, 1},
	    {"tidy", VERB_TIDY, 1, 1},         {"--help", VERB_HELP, 0, 0},
	    {"--version", VERB_VERSION, 0, 0}, {"give-ids", VERB_GIVE_IDS, 1, 1},
	};
	*args = admin_args_t{};
	*why = "no verb";
	if (argc < 2)
		return false;
	int v = 0, count = (int)(sizeof verbs / sizeof *verbs);
	while (v < count && strcmp(argv[1], verbs[v].word) != 0)
		v++;
	*why = "unknown verb";
	if (v == count)
		return false;
	args->verb = verbs[v].verb;
	const char *operands[2] = {};
	int n = 0;
	for (int i = 2; i < argc; i++) {
		// Options with a value are looked up first, so "--user" is taken with its value rather
		// than as a flag.
		const char **value = value_slot(argv[i], args);
		// "--" means something only to shell; setting i to argc ends the loop, since command
		// already points into argv.
		if (args->verb == VERB_SHELL && strcmp(argv[i], "--") == 0) {
			// The rest is the command's, options and all.
			*why = "no command after --";
			if (i + 1 == argc)
				return false;
			args->command = argv + i + 1;
			i = argc;
		} else if (value != NULL) {
			*why = "an option without its value";
			if (!is_value(argv[i + 1]))
				return false;
			*value = argv[++i];
		} else if (argv[i][0] == '-' && argv[i][1] != '\0') {
			// Static, because *why must still point to the message after the call returns; the
			// next unknown option overwrites it.
			static char unknown[64];
			snprintf(unknown, sizeof unknown, "unknown option %.40s", argv[i]);
			*why = unknown;
			if (!take_option(argv[i], args))
				return false;
		} else {
			*why = "too many operands";
			// Each verb has its own maximum; for list it is 1, so a second word is refused.
			if (n == verbs[v].operands_max)
				return false;
			operands[n++] = argv[i];
		}
	}
	*why = "missing operand";
	if (n < verbs[v].operands_min)
		return false;
	if (args->verb == VERB_DELEGATION) {
		*why = "delegation is on or off";
		if (operands[0] == NULL ||
		    (strcmp(operands[0], "on") != 0 && strcmp(operands[0], "off") != 0))
			return false;
		// The operand is already known to be "on" or "off", and their second letters differ.
		args->on = operands[0][1] == 'n';
		*why = "--stop-units goes with off";
		if (args->on && args->stop_units)
			return false;
	} else {
		*why = "--setuid and --no-setuid together";
		if (args->setuid && args->no_setuid)
			return false;
		// Stays NULL for list without an operand and for the verbs that take none.
		args->image = operands[0];
	}
	return true;
}

size_t
set_delegation_text(const char *old, size_t len, bool on, char *out, size_t size)
{
	const char *value = on ? "Y" : "N";
	if (old == NULL)
		old = "", len = 0;
	const char *key = strstr(old, delegation_key);
	size_t key_len = strlen(delegation_key);
	// Only an occurrence that starts a line and is directly followed by '=' is rewritten; one
	// inside a comment or followed by a space makes a new line go in front, because the first
	// occurrence decides.
	bool in_place = key != NULL && (key == old || key[-1] == '\n') && key[key_len] == '=';
	int n;
	if (in_place) {
		size_t head = (size_t)(key - old) + key_len + 1;
		const char *line_end = strchr(key, '\n');
		const char *tail = line_end != NULL ? line_end : old + len;
		// With old "# guest\nKEY=N\nOTHER=1\n", head covers "# guest\nKEY=", the value follows,
		// and tail is copied from the line feed on, so only the old value changes; without a line
		// feed, tail is the empty end.
		n = snprintf(out, size, "%.*s%s%s", (int)head, old, value, tail);
	} else {
		n = snprintf(out, size, "%s=%s\n%s", delegation_key, value, old);
	}
	// snprintf returns the length it would have written, so a value of size or more means the text
	// was cut.
	return n < 0 || (size_t)n >= size ? 0 : (size_t)n;
}

bool
launcher_mark_image(const char *text, char *image, size_t size)
{
	static const char wanted[] = GUEST_IMAGE_KEY "=";
	for (const char *line = text; *line != '\0';) {
		const char *end = strchr(line, '\n');
		size_t line_len = end != NULL ? (size_t)(end - line) : strlen(line);
		// The key must open the line and be followed by '='; a line that only contains it further
		// on does not count.
		if (line_len >= sizeof wanted - 1 && memcmp(line, wanted, sizeof wanted - 1) == 0) {
			size_t value_len = line_len - (sizeof wanted - 1);
			if (value_len >= size)
				return false;
			memcpy(image, line + sizeof wanted - 1, value_len);
			image[value_len] = '\0';
			return true;
		}
		// Steps over the line feed when there is one; on the last line without one it stops at the
		// terminator.
		line += line_len + (end != NULL);
	}
	return false;
}

bool
definition_unit(const definition_kind_t &kind, const char *name, char *unit, size_t size)
{
	if (kind.unit_suffix == NULL)
		return false;
	size_t name_len = strlen(name), suffix_len = strlen(kind.suffix);
	if (name_len < suffix_len || strcmp(name + name_len - suffix_len, kind.suffix) != 0)
		return false;
	size_t base_len = name_len - suffix_len;
	// The host's systemd makes a unit of an init script without its ".sh".
	if (suffix_len == 0 && base_len > 3 && strcmp(name + base_len - 3, ".sh") == 0)
		base_len -= 3;
	int n = snprintf(unit, size, "%.*s%s", (int)base_len, name, kind.unit_suffix);
	return n > 0 && (size_t)n < size;
}

install_record_t
merge_install_record(const install_record_t &old, const admin_args_t &args)
{
	install_record_t r = old;
	// --no-setuid wins over both the old record and --setuid given now.
	r.setuid = (r.setuid || args.setuid) && !args.no_setuid;
	r.translator = r.translator || args.translator;
	r.enable = r.enable || args.enable;
	return r;
}

// Shared by format_install_record and parse_install_record, so the keys written are the keys read.
static const struct {
	const char *key;
	bool install_record_t::*flag;
} record_keys[] = {
    {"setuid", &install_record_t::setuid},
    {"translator", &install_record_t::translator},
    {"enable", &install_record_t::enable},
};

size_t
format_install_record(const install_record_t &r, char *out, size_t size)
{
	size_t len = 0;
	for (const auto &k : record_keys) {
		int n = snprintf(out + len, size - len, "%s=%s\n", k.key, r.*k.flag ? "yes" : "no");
		if (n < 0 || (size_t)n >= size - len)
			return 0;
		len += (size_t)n;
	}
	return len;
}

install_record_t
parse_install_record(const char *text)
{
	install_record_t r = {};
	for (const char *line = text; *line != '\0';) {
		size_t len = strcspn(line, "\n");
		for (const auto &k : record_keys) {
			size_t key_len = strlen(k.key);
			// The line must be exactly "KEY=yes"; "KEY=yes " with a trailing space, "KEY=YES" or
			// "KEY=no" leave the flag false.
			if (len == key_len + 4 && memcmp(line, k.key, key_len) == 0 &&
			    memcmp(line + key_len, "=yes", 4) == 0)
				r.*k.flag = true;
		}
		line += len + (line[len] == '\n');
	}
	return r;
}

// Copies the line of len bytes at line into out (size bytes) with its
// terminator; false when it does not fit.
static bool
copy_line(const char *line, size_t len, char *out, size_t size)
{
	if (len >= size)
		return false;
	memcpy(out, line, len);
	out[len] = '\0';
	return true;
}

diversion_t
find_diversion(const char *text, const char *from)
{
	diversion_t d = {};
	size_t from_len = strlen(from);
	const char *p = text;
	for (;;) {
		const char *line[3];
		size_t len[3];
		// A diversion is taken only when all three of its lines end in a line feed; a text that
		// ends part way through one stops the search with nothing found.
		for (int i = 0; i < 3; i++) {
			len[i] = strcspn(p, "\n");
			if (p[len[i]] != '\n')
				return d; // the last diversion is cut short
			line[i] = p;
			p += len[i] + 1;
		}
		// Only the first line of each group of three is compared, so a name that appears as a
		// target or a package never matches.
		if (len[0] != from_len || memcmp(line[0], from, from_len) != 0)
			continue;
		// A local diversion's third line is exactly ":"; its package is then copied as 0 bytes and
		// left empty.
		d.local = len[2] == 1 && line[2][0] == ':';
		d.found = copy_line(line[1], len[1], d.to, sizeof d.to) &&
		          copy_line(line[2], d.local ? 0 : len[2], d.package, sizeof d.package);
		// Cleared so that a diversion whose target fits and whose package does not leaves no
		// half-filled field.
		if (!d.found)
			d = {};
		return d;
	}
}
