// The wrapper's first argument: a host path of a program inside an image.
#pragma once

#include <cstddef>

#define IMAGES_DIR "/opt/korvane/images/"

// Splits path (IMAGES_DIR NAME/GUEST-PATH) into the image root (without a
// slash at its end) and the guest path inside it (one leading slash kept,
// the others skipped). False when it names no program inside an image: a
// path elsewhere, no name, a name "." or "..", nothing after the name, or
// a root that does not fit root_size.
bool split_host_path(const char *path, char *root, size_t root_size, const char **guest_path);
