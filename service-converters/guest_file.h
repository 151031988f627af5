// Reads of the guest's files that stay inside its image.
#pragma once

#include <cstddef>

#include "open_in_image.h"

// The largest guest definition that is read.
enum { GUEST_FILE_MAX = 256 * 1024 };

// Reads a whole guest file into text (size bytes, at least
// GUEST_FILE_MAX + 1), ending it with a zero byte; returns its length. It
// must be a regular file of at most GUEST_FILE_MAX bytes; a FIFO or device
// is refused without blocking. Ends the process with a message otherwise.
size_t read_guest_file(const char *root, const char *guest_path, char *text, size_t size);
