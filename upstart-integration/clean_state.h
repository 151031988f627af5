// The state that a host-side program starts in: the environment of every
// one, and for one run as root for a caller who is not root, a process
// state of root's own rather than the caller's.
#pragma once

// Puts the three variables that every program the bridge starts finds
// into the environment.
void export_environment();

// Every program that runs on the host side for a request (the host's tool,
// the converters and cleaners), whoever the caller, gets a fixed
// environment: the host's standard search path, the three exported
// variables, and of the caller's only its terminal and locale settings.
void use_host_environment();

// Nothing that a caller who is not root set for itself reaches a program
// run as root for it. Returns false, with errno set, when something could
// not be undone; the program then does not run at all.
bool clean_process_state();
