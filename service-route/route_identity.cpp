#include "route_identity.h"

#include <grp.h>
#include <unistd.h>

bool
route_take_identity(uid_t uid, gid_t gid, const gid_t *groups, size_t ngroups)
{
	// Groups first, while the process may still change them.
	return setgroups(ngroups, groups) == 0 && setresgid(gid, gid, gid) == 0 &&
	       setresuid(uid, uid, uid) == 0;
}

// An ID of the range as the host's: the guest's root is root, the guest's
// other IDs are the host's nobody. An ID outside the range is itself.
static unsigned
host_id_of(const id_range *r, unsigned id, bool guest_root)
{
	if (!id_in_range(r, id))
		return id;
	return guest_root && id == r->first ? 0 : ROUTE_GUEST_USER_ID;
}

void
route_caller_identity(const id_range *r, uid_t *uid, gid_t *gid, gid_t *groups, size_t ngroups)
{
	if (r == nullptr)
		return;
	bool guest_root = *uid == r->first;
	*uid = host_id_of(r, *uid, guest_root);
	*gid = host_id_of(r, *gid, guest_root);
	for (size_t i = 0; i < ngroups; i++)
		groups[i] = host_id_of(r, groups[i], guest_root);
}
