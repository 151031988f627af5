// The translator's road for a caller who is not root: a desktop user who
// starts a guest application from the host's menu, or a guest tool run as
// its caller.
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

// Runs the guest program guest_path of the image at root with argv, as the
// caller (their own user and group IDs inside, no capability and no
// set-user-ID program raising them), in a user and mount namespace of its
// own whose root is the image, with /proc, /sys read-only, a minimal /dev,
// a fresh /tmp and /run, and the caller's session places shared. A foreign
// program is run through the host's binfmt_misc handler, or a private one
// where the kernel allows a user one. host_path names the program in the
// messages. Does not return: the guest program takes the process's place,
// or it ends with EXIT_CANNOT_RUN and a message.
[[noreturn]] void run_as_caller(const char *host_path, const char *root, const char *guest_path,
                                char **argv);
