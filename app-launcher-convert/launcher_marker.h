// The mark of a host launcher made for a guest: the key that the launcher
// converter writes into every launcher it places, naming the image, and
// the test of a host launcher for it, which the converter (before it
// replaces a file), the relay daemon (before it removes one) and the
// catch-up (before it touches one) make.
#pragma once

#define GUEST_IMAGE_KEY "X-Korvane-Guest-Image"
// The largest launcher the converter writes; a bigger host file is no
// launcher of its making.
#define HOST_LAUNCHER_MAX (1 << 20)

enum host_launcher_t {
	HOST_LAUNCHER_MISSING,     // no file of that name
	HOST_LAUNCHER_MARKED,      // a regular file marked for the image asked about
	HOST_LAUNCHER_OTHER_IMAGE, // a regular file marked for another image
	HOST_LAUNCHER_FOREIGN,     // anything else: the host's own, not ours to touch
};

// What the entry name is in the directory dir_fd for the image of that
// name. The mark is the first line of the file's [Desktop Entry] group that
// starts with the key and an equals sign: the converter writes its own
// right below [Desktop Entry], before any line of the guest's. Looks at the entry itself, never
// through a link, and never blocks on it.
host_launcher_t host_launcher_kind(int dir_fd, const char *name, const char *image);

// Whether a value of the key, as it stands in the file (escapes and all),
// names the image.
bool marker_names_image(const char *value, unsigned long len, const char *image);
