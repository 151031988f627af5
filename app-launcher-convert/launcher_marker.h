// The mark of a host launcher made for a guest: the key that the launcher
// converter writes into the [Desktop Entry] group of every launcher it
// places, with the image's name as its value, and the test of a host
// launcher for the mark of one image, which both that image's converter
// (before it replaces a file) and its relay daemon (before it removes
// one) make.
#pragma once

#define GUEST_IMAGE_KEY "X-Korvane-Guest-Image"
// The largest launcher the converter writes; a bigger host file is no
// launcher of its making.
#define HOST_LAUNCHER_MAX (1 << 20)

enum host_launcher_t {
	HOST_LAUNCHER_MISSING, // no file of that name
	HOST_LAUNCHER_MARKED,  // a regular file that carries the image's mark
	HOST_LAUNCHER_FOREIGN, // anything else: the host's own or another image's,
	                       // not this image's to touch
};

// What the entry name is in the directory dir_fd for the image named
// image. Looks at the entry itself, never through a link, and never
// blocks on it.
host_launcher_t host_launcher_kind(int dir_fd, const char *name, const char *image);
