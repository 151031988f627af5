// Privileged ports for a guest run as root of a user namespace.
//
// The guest's root holds its capabilities over what its user namespace
// owns, and the host's network namespace is not among them: its daemons
// could not bind a port below 1024. A small supervisor, started by real
// root before the namespace is made, does those binds for it: a seccomp
// filter of the guest's turns bind(2) into a notification, and the
// supervisor binds the guest's own socket with the guest's own address when
// a real root would be allowed to, and lets every other bind go on in the
// guest's own context. port_binder.cpp explains why that gives the guest
// nothing more than a root of its own machine has.
#pragma once

#include <cstddef>

// Starts the supervisor, as real root of the host's user namespace, before
// any namespace is made. It is nobody's child (the caller's child forks it
// and ends), stays in the caller's cgroup, keeps CAP_NET_BIND_SERVICE and
// CAP_SYS_PTRACE alone, as user nobody, and ends when the channel closes
// without a listener or once no task uses the filter. Returns the caller's
// end of the channel (close-on-exec), or -1 with a warning when it cannot
// start: privileged ports then fail as they would without it.
int start_port_binder(void);

// Installs the filter in the calling process, which must have joined the
// guest's user namespace as its root (CAP_SYS_ADMIN there: no
// no-new-privileges flag is set, so the guest's set-user-ID programs keep
// working) and must still see a /proc; then hands the filter's listener and
// the process's user namespace to the supervisor and closes the channel.
// On failure it warns and goes on without: the guest runs, and its
// privileged ports fail. A channel of -1 does nothing.
void hand_over_port_binding(int channel);

// What the supervisor does with one bind, from the address the guest
// passed (len bytes of it, as copied) and whether the guest task holds
// CAP_NET_BIND_SERVICE in the guest's user namespace.
enum bind_decision_t {
	BIND_FOR_GUEST, // an IPv4 or IPv6 port 1..1023 and the task holds the capability
	BIND_CONTINUE,  // anything else: the kernel binds as the task itself, or refuses
};
bind_decision_t decide_bind(const void *address, size_t len, bool privileged);
