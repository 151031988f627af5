// An image's files as its guest's IDs: the range of host IDs the image is
// given, its root folder, and the one shift of its files' owners into the
// range. Used by korvane-image install, create and give-ids, and by check
// to see that an image is as they leave it.
#pragma once

#include "id_range.h"

#include <cstddef>
#include <sys/stat.h>

// The ranges of every image in ROUTE_IMAGES_DIR but the one named, as trusted
// files give them: into taken (max of them), their count returned.
size_t ranges_of_other_images(const char *image_name, id_range *taken, size_t max);

// The image's range (root_fd its root, korvane_fd its integration
// directory): read, or when there is none, the lowest one no other image
// has, written into the integration directory. A range file that is there
// and not to be trusted ends the process.
id_range give_range(const char *image_name, int root_fd, int korvane_fd);

// The root folder's owner, group and mode for the range: root's, of the
// guest's root group, sticky and writable by that group, so that the
// guest's root makes and removes its top-level entries and cannot touch
// the integration directory.
enum { IMAGE_ROOT_MODE = 01775 };
bool root_folder_as_it_should_be(const struct stat *st, const id_range *r);
// Makes it so; true when it changed.
bool set_root_folder(const char *image_name, int root_fd, const id_range *r);

// What a walk of the image's files found (or changed).
struct id_walk {
	id_range range;
	bool apply;               // change the owners, or only count
	unsigned long limit;      // entries to look at at most, 0: all
	int max_depth;            // folders to go down, 0: no bound
	unsigned long entries;    // looked at
	unsigned long to_shift;   // owned by the guest's IDs below the range
	unsigned long shifted;    // changed
	unsigned long caps_kept;  // file capabilities rewritten for the namespace
	unsigned long caps_left;  // file capabilities that could not be
	unsigned long foreign;    // owned by other IDs
	char first_foreign[4096]; // the path of the first, in the image
	unsigned foreign_uid, foreign_gid;
	char first_unshifted[4096];
	int mount_id; // the image root's; other mounts are not gone into
	bool failed;  // a change that the kernel refused (said already)
	bool quiet;   // says nothing of folders it cannot read
};

// Walks the image beneath root_fd, never through a link nor into another
// mount, and never into the integration directory, which stays root's.
void walk_image_ids(int root_fd, id_walk *w);

// The whole of give-ids: the range, the root folder and the shift, with a
// line before and after a shift that changes anything. A file of a
// foreign owner ends the process before anything is shifted. True when
// anything changed; *failed set when a change was refused.
bool give_guest_ids(const char *image_name, const char *image_path, int root_fd, bool *failed);
