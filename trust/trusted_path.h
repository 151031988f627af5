// The one rule for a file that decides what runs as root: it and every
// directory above it must be root's alone. A set-user-ID front end applies
// it before it acts as root for a caller, and the route's daemon before it
// starts a front end for one.
#pragma once

#include <cstddef>
#include <sys/stat.h>

// Why a file of the given type (S_IFDIR, S_IFREG) could have been put
// there or changed by someone other than root; NULL when it could not. A
// directory writable by others is not trusted even when it is sticky:
// anyone may still add a name to it. An access list that lets others write
// shows in the group bits.
const char *distrust(const struct stat *st, mode_t type);

// The one looser directory: an image's root folder, where the guest's root
// makes and removes its own top-level entries. It is trusted as the root
// of the image whose range of IDs starts at range_first when it is
// root's, sticky (nobody but root may rename or remove root's integration
// directory in it), its group the range's first ID (the guest's root
// group) and not writable by others; or when distrust() trusts it. NULL
// when trusted.
const char *distrust_image_root(const struct stat *st, unsigned range_first);

// Walks the absolute path from "/" down, one component at a time below the
// last one and never through a link, so that what is checked is what the
// path names: every directory, and the last component as last_type. A
// directory whose next component is the integration directory ".korvane"
// may be an image's root folder: distrust_image_root() with the range read
// from that integration directory decides for it. A
// path that ends in a slash ends in a directory. Returns an O_PATH
// descriptor of the last component (close-on-exec), or -1 with where set to
// the path up to the component that failed and *why to the reason; *why is
// NULL when that component could not be examined at all, with errno set.
int open_trusted_path(const char *path, mode_t last_type, char *where, size_t where_size,
                      const char **why);

// open_trusted_path for a program that cannot go on without the path: on a
// fault it ends the process with status 1 and "REFUSAL: WHERE WHY", or
// "REFUSAL: WHERE cannot be examined" and the system's error text.
int open_trusted_path_or_exit(const char *path, mode_t last_type, const char *refusal);
