// What a process of a test is doing, as /proc shows it. Where a test must
// know what a program is doing (waiting for events, waiting for a child)
// it looks at /proc/PID/syscall rather than guessing with a delay: the test
// process shares the program's process namespace.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The whole of /proc/PID/FILE; empty when there is none.
std::string proc_file(pid_t pid, const std::string &file);

// Whether the signal sig is in the set that the status line field
// ("SigBlk", "SigIgn", ...) shows.
bool signal_in(pid_t pid, const std::string &field, int sig);

// The system call the process sleeps in, -1 when it runs or is gone; its
// first argument in *first_arg.
long sleeping_in(pid_t pid, long *first_arg = nullptr);

// The state letter of /proc/PID/stat ('S', 'R', ...), '?' when it is gone.
char state_of(pid_t pid);

// Asleep in its wait for events (ppoll or pselect6), not merely passing
// through one that will return at once: the call is seen on both sides of
// the sleeping state.
bool waiting_for_events(pid_t pid);

// Whether the process holds an inotify watch.
bool still_watches(pid_t pid);

std::vector<pid_t> children_of(pid_t pid);

// The child that the process sleeps waiting for, its only one; 0 when it
// is not waiting for a child.
pid_t waited_child(pid_t parent);
