// The identity the route's daemon gives a front end it starts for a
// caller.
#pragma once

#include "id_range.h"

#include <cstddef>
#include <sys/types.h>

// The host's nobody and nogroup: who a user of the guest other than its
// root is on the host side, where no account has the range's IDs (a host
// tool such as systemctl cannot even name them to the system bus).
#define ROUTE_GUEST_USER_ID 65534u

// Who a caller is to its front end, from the IDs the kernel reports for
// it (the host's): the guest's processes run in a user namespace where
// the image's range r stands for the guest's IDs. Its first ID is the
// guest's root, who asks as root did before the image had a range: uid
// and gid 0, and root's group in place of the first ID among its groups.
// Every other ID of the range, a guest user's or a group's, is the host's
// nobody: a guest user gains nothing by the route. A caller outside the
// range is the host user it is. r is NULL for an image without a range,
// whose callers are all as the host sees them.
void route_caller_identity(const id_range *r, uid_t *uid, gid_t *gid, gid_t *groups,
                           size_t ngroups);

// Makes the calling process uid and gid with the supplementary groups
// given, for good: real, effective and saved IDs alike (the file system
// IDs follow), so that nothing it runs before or after its exec can take
// back an identity it had before, root's above all. False, with errno set,
// when the kernel refused a step; the process is then partly changed and
// must end.
bool route_take_identity(uid_t uid, gid_t gid, const gid_t *groups, size_t ngroups);
