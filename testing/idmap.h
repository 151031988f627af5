// A directory seen with its owners shifted into a guest's range of IDs, as
// the tests' guest images take the machine's own /usr: host IDs 0..65535
// show, and are written, as FIRST+N, through an ID-mapped bind mount.
#pragma once

// Binds source at target so shifted; false with errno set when it cannot.
bool bind_shifted(unsigned first, const char *source, const char *target);
