// Every change of the front end's identity. A front end runs as its
// caller, or installed set-user-ID root; it takes root only to act on the
// host's init definitions, and each change sets the real, effective and
// saved IDs together, so that nothing is left to take back later.
#pragma once

// Gives up a set-user-ID or set-group-ID install's privilege for good: the
// process becomes its caller's real IDs, group first, while it still may.
void drop_privilege();

// Becomes root where the process may, saving the caller's IDs; a caller
// without that right goes on as itself. Returns whether a caller who is
// not root now runs as root.
bool raise_to_root();

// Gives the saved caller's IDs back.
void restore_identity();

// Whether the process was raised to root for a caller who is not root.
bool raised_for_caller();

// For a child that runs a program as root for its caller: root's group and
// no supplementary groups, so that nothing it makes is the caller's
// group's. Returns false, with errno set, when that fails.
bool take_root_group();
