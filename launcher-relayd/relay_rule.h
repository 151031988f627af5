// What the daemon does with one record of its watch: forward the entry to
// the image's launcher converter, clean the host's copy up, or nothing.
// Kept apart from the daemon so that every row of the rule can be tried
// without a watch, a guest image or privilege.
#pragma once

#include <cstdint>
#include <sys/inotify.h>
#include <sys/stat.h>

enum relay_action_t {
	RELAY_NOTHING,
	RELAY_FORWARD,      // a launcher written or moved in
	RELAY_FORWARD_LINK, // a launcher created as a symbolic link
	RELAY_CLEAN_UP,     // a launcher deleted or moved out
};

// The action for a record with this mask and entry name (null for a record
// without one). A new entry is looked at itself, not through a link: a
// symbolic link gives no close after writing, so its creation is the only
// record that announces it. A plain file waits for that close; a hard link
// is left out. entry_type gives the file type bits (S_IFMT) of the named
// entry, or 0 when it cannot be learnt; it is asked only for a creation.
inline relay_action_t
classify_record(uint32_t mask, const char *name, mode_t (*entry_type)(const char *name))
{
	if ((mask & IN_ISDIR) || name == nullptr)
		return RELAY_NOTHING;
	if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
		return RELAY_FORWARD;
	if (mask & (IN_MOVED_FROM | IN_DELETE))
		return RELAY_CLEAN_UP;
	if ((mask & IN_CREATE) && S_ISLNK(entry_type(name)))
		return RELAY_FORWARD_LINK;
	return RELAY_NOTHING;
}
