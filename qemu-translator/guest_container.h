// The translator's road for a caller who is root: the guest program runs
// as the guest's root, which is not the host's.
#pragma once

#include "binfmt_rules.h"

// Puts the calling process (real root) into the guest's container of the
// image at root (root_fd an O_PATH descriptor of it, name the image's
// name): the image's own user namespace, which maps the guest's IDs 0 to
// 65535 onto the image's range of host IDs and which every call on the
// image shares, and a mount namespace of the call's own, owned by the
// host, whose root is the image with a /proc that hides the host's
// processes, /sys read-only and a /dev of its own. The process is then the
// guest's root (user and group 0, no supplementary group) in "/".
//
// rule is the binfmt.d line to register in the namespace's own
// binfmt_misc for a foreign program that the host has no handler for, or
// null. host_path names the program in the messages. An image without a
// trusted range, and every failure, ends the program with EXIT_CANNOT_RUN.
void enter_guest_container(const char *host_path, const char *root, int root_fd, const char *name,
                           const char *rule);
