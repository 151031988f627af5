#include "privilege.h"

#include <err.h>
#include <grp.h>
#include <unistd.h>

// The caller's identity while the process runs raised; -1 when none is saved.
static uid_t invoker_uid = (uid_t)-1;
static gid_t invoker_gid = (gid_t)-1;
// Set when a caller who is not root was raised to root: the programs run
// for it then must not inherit what the caller put in its process state,
// and the layout they are chosen from is checked.
static bool raised;

// The saved IDs too: a privilege kept there could be taken back by
// whatever runs in this process later.
void
drop_privilege()
{
	gid_t gid = getgid();
	uid_t uid = getuid();
	if (setresgid(gid, gid, gid) == -1)
		err(1, "Failed to give up the group privilege");
	if (setresuid(uid, uid, uid) == -1)
		err(1, "Failed to give up the user privilege");
}

bool
raise_to_root()
{
	invoker_uid = getuid();
	if (invoker_uid == (uid_t)-1)
		err(1, "Failed to save invoker UID");
	invoker_gid = getgid();
	if (invoker_gid == (gid_t)-1)
		err(1, "Failed to save invoker GID");
	// Only the user IDs change: the group stays the caller's, and a
	// program run as root gets root's group in its own child.
	if (setresuid(0, 0, 0) == 0)
		raised = invoker_uid != 0;
	else if (geteuid() == 0)
		err(1, "Failed to set UID to 0");
	return raised;
}

void
restore_identity()
{
	// The user IDs first, so that root is given up before anything else
	// can fail. Only the user IDs were raised: the group IDs are still the
	// caller's real one, which setresgid sets without privilege, so this
	// order loses nothing that the group's call would need.
	if (setresuid(invoker_uid, invoker_uid, invoker_uid) == -1)
		err(1, "Failed to restore UID");
	if (setresgid(invoker_gid, invoker_gid, invoker_gid) == -1)
		err(1, "Failed to restore GID");
	invoker_uid = (uid_t)-1;
	invoker_gid = (gid_t)-1;
}

bool
raised_for_caller()
{
	return raised;
}

bool
take_root_group()
{
	return setgroups(0, NULL) == 0 && setresgid(0, 0, 0) == 0;
}
