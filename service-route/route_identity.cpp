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

void
route_caller_identity(const id_range *r, uid_t *uid, gid_t *gid, gid_t *groups, size_t ngroups)
{
	if (r == nullptr || *uid != r->first)
		return;
	*uid = 0;
	if (*gid == r->first)
		*gid = 0;
	for (size_t i = 0; i < ngroups; i++)
		if (groups[i] == r->first)
			groups[i] = 0;
}
