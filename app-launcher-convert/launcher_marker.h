// The mark of a host launcher made for a guest: the key that the launcher
// converter writes into every launcher it places, naming the image, and
// the test of a host launcher for it, which both the converter (before it
// replaces a file) and the relay daemon (before it removes one) make.
#pragma once

#define GUEST_IMAGE_KEY "X-Korvane-Guest-Image"
// The largest launcher the converter writes; a bigger host file is no
// launcher of its making.
#define HOST_LAUNCHER_MAX (1 << 20)

enum host_launcher_t {
	HOST_LAUNCHER_MISSING, // no file of that name
	HOST_LAUNCHER_MARKED,  // a regular file that carries the key
	HOST_LAUNCHER_FOREIGN, // anything else: the host's own, not ours to touch
};

// What the entry name is in the directory dir_fd. Looks at the entry
// itself, never through a link, and never blocks on it.
host_launcher_t host_launcher_kind(int dir_fd, const char *name);
