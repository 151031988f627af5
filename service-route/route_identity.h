// The identity the route's daemon gives a front end it starts for a
// caller.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Makes the calling process uid and gid with the supplementary groups
// given, for good: real, effective and saved IDs alike (the file system
// IDs follow), so that nothing it runs before or after its exec can take
// back an identity it had before, root's above all. False, with errno set,
// when the kernel refused a step; the process is then partly changed and
// must end.
bool route_take_identity(uid_t uid, gid_t gid, const gid_t *groups, size_t ngroups);
