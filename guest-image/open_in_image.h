// Opening a file of a guest image as the guest itself would resolve it:
// beneath the image root, with every link and ".." kept inside it, so that
// no name of the guest's can lead a host program out of the image.
#pragma once

// Opens path (absolute or relative, as the guest names it) beneath the
// directory root_fd with flags (O_CLOEXEC is always added). Returns the
// descriptor, or -1 with errno set.
int open_in_image(int root_fd, const char *path, int flags);
