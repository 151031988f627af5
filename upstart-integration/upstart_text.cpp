#include "upstart_text.h"

#include <cstdio>
#include <cstring>

const char delegation_key[] = "DELEGATE_RC_SCRIPTS_AUTOMATICALLY";

static const char *const control_verb_list[] = {"start",  "stop",   "restart",
                                                "reload", "status", "usage"};
static const char *const update_rc_verb_list[] = {"remove",  "start",  "stop",
                                                  "disable", "enable", "defaults"};
static const char *const systemctl_verb_list[] = {"start",
                                                  "stop",
                                                  "reload",
                                                  "restart",
                                                  "try-restart",
                                                  "reload-or-restart",
                                                  "reload-or-try-restart",
                                                  "isolate",
                                                  "kill",
                                                  "enable",
                                                  "disable",
                                                  "reenable",
                                                  "preset",
                                                  "mask",
                                                  "unmask"};

// The count comes from the list itself.
template <size_t N>
static constexpr verb_table_t
verb_table(const char *const (&list)[N])
{
	return {list, (int)N};
}

const verb_table_t control_verbs = verb_table(control_verb_list);
const verb_table_t update_rc_verbs = verb_table(update_rc_verb_list);
const verb_table_t systemctl_verbs = verb_table(systemctl_verb_list);

bool
read_delegation_switch(const char *text, off_t size, bool *on)
{
	// A plain substring search: the file is not parsed into lines, so a
	// commented-out key or the tail of a longer word counts as well, and
	// only the first occurrence is looked at.
	const char *key = strstr(text, delegation_key);
	if (key == NULL)
		return false;
	// The value is the one byte after the key and its separator (which is
	// not examined); when the file ends before it, that byte is the
	// terminator and the switch is off.
	off_t value_at = (key - text) + (off_t)sizeof delegation_key;
	*on = size >= value_at && text[value_at] == 'Y';
	return true;
}

char *
find_service_name(int argc, char **argv, const verb_table_t &verbs, int name_offset)
{
	for (int i = 0; i < argc; i++) {
		for (int v = 0; v < verbs.count; v++) {
			if (argv[i] == NULL || strcmp(argv[i], verbs.verbs[v]) != 0)
				continue;
			// Only the first verb counts, even when its name is missing.
			int at = i + name_offset;
			return at >= 0 && at < argc ? argv[at] : NULL;
		}
	}
	return NULL;
}

bool
is_passed_setting(const char *entry)
{
	const char *value;
	if (strncmp(entry, "TERM=", 5) == 0 || strncmp(entry, "LANG=", 5) == 0)
		value = entry + 5;
	else if (strncmp(entry, "LC_", 3) == 0 && (value = strchr(entry, '=')) != NULL)
		value++;
	else
		return false;
	return strchr(value, '/') == NULL &&
	       strnlen(value, SETTING_VALUE_MAX + 1) <= SETTING_VALUE_MAX;
}

bool
join_path(char *buf, const char *a, const char *b, const char *c)
{
	if (strlen(a) + strlen(b) + strlen(c) + 1 > BRIDGE_PATH_SIZE)
		return false;
	// The length was checked above; the result is read again only so that
	// the compiler, which cannot see that check, knows nothing was cut.
	return snprintf(buf, BRIDGE_PATH_SIZE, "%s%s%s", a, b, c) < BRIDGE_PATH_SIZE;
}
