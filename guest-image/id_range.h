// The host IDs that an image's guest uses. Each image has a range of
// ID_RANGE_SIZE user and group IDs of its own, which no host user has: the
// guest's ID N is the host's FIRST + N, its root FIRST. The range is kept
// in the image's integration directory, root's alone, as one line
// "FIRST COUNT".
#pragma once

#include <cstddef>

#define ID_RANGE_FILE ".korvane/id-range"
// Ranges start here, one after another; the slot of an image is the
// lowest free one when it is installed.
#define ID_RANGE_BASE 0x70000000u
#define ID_RANGE_SIZE 65536u
#define ID_RANGE_SLOTS 4096u

// Where the translator keeps, for each image by its name, the user
// namespace that all of the guest's processes share (a bind mount of its
// nsfs file), so that a later call can signal and see a daemon that an
// earlier one started. korvane-image remove takes it away.
#define GUEST_USERNS_DIR "/run/korvane/userns/"

struct id_range {
	unsigned first;
	unsigned count;
};

// The range of slot (0 .. ID_RANGE_SLOTS-1).
id_range id_range_of_slot(unsigned slot);

// Parses the file's text (len bytes): "FIRST COUNT" and one line feed, the
// numbers in decimal. False unless it is a range that id_range_of_slot can
// give.
bool parse_id_range(const char *text, size_t len, id_range *out);

// The file's text for r, with its terminator; its length, or 0 when it does
// not fit.
size_t format_id_range(const id_range *r, char *buf, size_t size);

bool id_in_range(const id_range *r, unsigned host_id);

// Reads the range of the image whose root is root_fd. The integration
// directory and the file must be root's alone (owned by root, writable by
// nobody else, never a link), so that the guest cannot choose its own.
// False with *why set ("missing", "not root's alone", "not a range") when
// there is no range to trust.
bool read_id_range(int root_fd, id_range *out, const char **why);
