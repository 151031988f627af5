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

// The lowest slot's range that none of the n ranges taken overlaps; false
// when every slot is taken.
bool lowest_free_range(const id_range *taken, size_t n, id_range *out);

// What becomes of a file's owner (user or group) when the image's files
// are given the guest's IDs: an ID below ID_RANGE_SIZE is the guest's own
// ID N, as it was before the image had a range, and becomes FIRST + N; an
// ID of the range stays; any other is neither the guest's nor the
// image's, and is refused.
enum id_shift_t { ID_KEEP, ID_SHIFT, ID_FOREIGN };
id_shift_t id_shift_of(const id_range *r, unsigned id, unsigned *to);

// A file capability (the security.capability attribute, len bytes) made
// to hold inside the guest's user namespace: revision 3, whose root is the
// guest's root, FIRST (a revision 3 attribute whose root is the guest's
// ID N gets FIRST + N; one whose root is already of the range stays).
// Writes VFS_CAP_V3_SIZE bytes into out; false when in is no capability
// attribute, or its root is neither the guest's nor of the range.
enum { VFS_CAP_V3_SIZE = 24 };
bool capability_for_range(const unsigned char *in, size_t len, const id_range *r,
                          unsigned char out[VFS_CAP_V3_SIZE]);

// Reads the range of the image whose root is root_fd. The integration
// directory and the file must be root's alone (owned by root, writable by
// nobody else, never a link), so that the guest cannot choose its own.
// False with *why set ("missing", "not root's alone", "not a range") when
// there is no range to trust.
bool read_id_range(int root_fd, id_range *out, const char **why);
