// The host copy of a guest's desktop launcher, as text: a pure function
// of the launcher and the image's files, which reports a refusal as a
// value and never ends the process.
#pragma once

#include "refusal.h"

#include <cstddef>

// The image that the launcher comes from.
struct launcher_image {
	const char *root; // absolute, without a slash at the end
	size_t root_len;
	const char *name; // the root's last component, which the mark names
	int root_fd;      // the root, opened O_PATH
};

// The host copy, built in a fixed buffer.
struct launcher_out {
	char *buf;
	size_t len, size;
	bool full; // set when something did not fit
};

// Called for each key or group of the guest's that the host copy leaves
// out, with why, for the one line that says so.
typedef void (*dropped_fn)(const refusal *r);

// The host copy of the launcher text[0, len): only the keys of the key
// table in the groups that hold them, each with its translation (a
// command behind the image's guest-exec, a path resolved in the image),
// and the image's mark right below [Desktop Entry]. A key or group that is
// safe to leave out is left out, with a call of dropped; anything else
// that cannot be given safely refuses the whole launcher: false, with r.
bool convert_launcher(const launcher_image *image, const char *text, size_t len, launcher_out *out,
                      refusal *r, dropped_fn dropped);
