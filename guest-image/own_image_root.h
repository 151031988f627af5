// The image a program belongs to, found from where the program itself lies
// (never from its caller), and the name of that image.
#pragma once

#include <cstddef>

// Reads the program's own location as the kernel reports it (the target of
// /proc/self/exe, links resolved) into path, with its terminator; returns
// its length. Ends the process with status 1 and "Failed to read
// /proc/self/exe: REASON" when it cannot, a location with no room for the
// terminator among them (REASON "File name too long").
size_t read_own_location(char *path, size_t size);

// The length of the image root at the start of path, a program's location,
// with the root's trailing slash: path must be IMAGE-ROOT/ followed by
// where. A where that ends in a slash is a directory that the program lies
// in directly, under any name (".korvane/upstart-integration/"); any other
// is the program's own place (".korvane/app-launcher-convert"). 0 when path
// is not such a path.
size_t image_root_length(const char *path, const char *where);

// The image root of the running program, which must lie at
// IMAGE-ROOT/where (as for image_root_length), into root (size bytes), with
// its trailing slash; returns its length. Ends the process with status 1
// and "LOCATION: not installed in IMAGE-ROOT/WHERE" when it lies elsewhere.
size_t find_own_image_root(const char *where, char *root, size_t size);

// The image's name: the last part of the root's path (trailing slashes
// aside), as the image's directory below the images directory is named.
// Its length goes to *len; 0 for the root "/".
const char *image_name_of(const char *root, size_t root_len, size_t *len);
