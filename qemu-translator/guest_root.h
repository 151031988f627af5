// Pieces of a guest's root that both of the translator's roads lay out:
// mounts made as new file system contexts and attached through descriptors,
// never by a path that the guest's own links could lead elsewhere.
// Each function ends the program with EXIT_CANNOT_RUN and a message that
// starts with who on failure.
#pragma once

// A copy of the tree at path (below dfd), with what is mounted below it.
int clone_tree(int dfd, const char *path);

// Attaches a detached tree on the target (an O_PATH descriptor), and
// closes the tree's descriptor.
void attach_tree(const char *who, int tree, int target, const char *what);

// A mount point in dir_fd: the directory or file name, made unless it is
// there; a link in its place is refused. An O_PATH descriptor, or -1.
int make_mount_point(int dir_fd, const char *name, bool directory);

// A detached mount of a new file system of type with the options opts
// ("key=value" or "flag" strings, up to a null) and mount attributes
// (MOUNT_ATTR_*), or -1 with errno set.
int new_mount(const char *type, const char *const *opts, unsigned attrs);

// A new mount of a file system of type with the options opts ("key=value"
// or "flag" strings, up to a null) and mount attributes (MOUNT_ATTR_*),
// attached on name in dir_fd. Returns a descriptor of its root.
int mount_fresh_at(const char *who, int dir_fd, const char *name, const char *type,
                   const char *const *opts, unsigned attrs);

// The host's /sys, read-only, on sys in the new root; nothing where the
// host has none (a container may have none).
void bind_sys_read_only(const char *who, int new_fd);

// A /dev of its own on dev in the new root: the devices that any program
// may use, bound from the host's, a private devpts for terminals, a
// /dev/shm and the usual links.
void lay_dev(const char *who, int new_fd);

// The directory new_fd becomes the root; the old one is detached.
void pivot_into(const char *who, int new_fd);
