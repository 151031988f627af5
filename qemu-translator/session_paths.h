// The places of a desktop session that the translator shares with a guest
// program run for a caller who is not root.
#pragma once

#include <cstddef>

// Where the caller's desktop session lives, as the translator shares it
// with the guest: absolute host paths, each bound at the same path inside.
#define SHARED_MAX 8
#define SHARED_PATH_MAX 4096

struct shared_paths {
	char path[SHARED_MAX][SHARED_PATH_MAX];
	size_t count;
};

// The session's places named by an environment (a NULL-ended "NAME=VALUE"
// list): HOME, XDG_RUNTIME_DIR, the X11 socket directory when DISPLAY is
// set, XAUTHORITY, an absolute WAYLAND_DISPLAY, and the path of a
// "unix:path=" DBUS_SESSION_BUS_ADDRESS. Only absolute paths without a
// "." or ".." component; a path inside one already kept is left out, and a
// path that holds one kept replaces it.
void session_paths(char *const *env, shared_paths *into);
