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

// Walks the absolute path from "/" down, one component at a time below the
// last one and never through a link, so that what is checked is what the
// path names: every directory, and the last component as last_type. A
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
