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
