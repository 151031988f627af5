// The image a program of this folder belongs to, and reads of the guest's
// files that stay inside it.
#pragma once

#include <cstddef>

// The image root as an absolute host path ending in one slash, taken from
// the program's own location (/proc/self/exe): its directory must be
// IMAGE-ROOT/dir (dir without slashes at either end). Ends the process
// when it is not.
void find_image_root(const char *dir, char *root, size_t size);

#include "open_in_image.h"

// The largest guest definition that is read.
enum { GUEST_FILE_MAX = 256 * 1024 };

// Reads a whole guest file into text (size bytes, at least
// GUEST_FILE_MAX + 1), ending it with a zero byte; returns its length. It
// must be a regular file of at most GUEST_FILE_MAX bytes; a FIFO or device
// is refused without blocking. Ends the process with a message otherwise.
size_t read_guest_file(const char *root, const char *guest_path, char *text, size_t size);
