// The translator's road for a caller who is not root: a desktop user who
// starts a guest application from the host's menu, or a guest tool run as
// its caller.
#pragma once

// Runs the guest program guest_path of the image at root with argv, as the
// caller (their own user and group IDs inside, no capability and no
// set-user-ID program raising them), in a user and mount namespace of its
// own whose root is the image, with /proc, /sys read-only, a minimal /dev,
// a fresh /tmp and /run, and the caller's session places shared. A foreign
// program is run through the host's binfmt_misc handler, or a private one
// where the kernel allows a user one. host_path names the program in the
// messages. Does not return: the guest program takes the process's place,
// or it ends with EXIT_CANNOT_RUN and a message.
[[noreturn]] void run_as_caller(const char *host_path, const char *root, const char *guest_path,
                                char **argv);
