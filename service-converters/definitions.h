// What the six converters and cleaners share: the text they build, the host
// definition they write or remove, and the reload of the host's systemd.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "refusal.h"
#include "wrap_marker.h"

// The wrap marker: a host definition that holds it was made for the guest.
// It is the bridge's fixed text; the value exported to the environment is
// not trusted for it.
inline constexpr char wrap_marker[] = WRAP_MARKER;
inline constexpr char wrapper_path[] = "/opt/korvane/bin/hxr_wrapper";

// Text built in a fixed buffer; a text that does not fit ends the process.
struct text_out {
	char *buf;
	size_t len, size;
};
void put(text_out *t, const char *s, size_t n);
void put(text_out *t, const char *s);
// s as one word of a POSIX shell: in single quotes, a quote as '\''.
void put_sh_quoted(text_out *t, const char *s, size_t n);
void put_sh_quoted(text_out *t, const char *s);

// True when the n bytes at s begin with the text word.
bool starts_with(const char *s, size_t n, const char *word);

// Writes the host definition dir/name atomically: a new file in dir,
// flushed, then renamed over the old one. An old file that is a link, not
// a regular file, or lacks the wrap marker is left in place, and the
// process ends with a message. dir is made when it is missing.
void write_definition(const char *dir, const char *name, const text_out *text, mode_t mode);

// Removes the host's runlevel links of the init script name
// (/etc/rcN.d/SNNname and KNNname that lead to ../init.d/name or
// /etc/init.d/name), which the host's own tools made for it.
void remove_runlevel_links(const char *name);

// Removes dir/name when it is a regular file, not a link, that holds the
// wrap marker; returns true then. Returns false when nothing is there.
// Anything else is left in place and ends the process with a message.
// before_removal, when given, runs with name once the file is known to be
// the guest's and before it goes.
bool clean_definition(const char *dir, const char *name,
                      void (*before_removal)(const char *name) = nullptr);

// True when the host has no dir/name, or has a regular file there that
// holds the wrap marker: a name that no host definition of the host's own
// stands behind.
bool absent_or_made_for_guest(const char *dir, const char *name);

// Runs the host program at path with argv and envp (nothing of the
// caller's environment), its standard input from in and its standard
// output to out where those are not -1, and waits for it. True when it
// exited with status 0.
bool run_host_program(const char *path, char *const argv[], char *const envp[], int in, int out);

// When the host runs systemd, has it load its units again.
void reload_host_systemd();

// When the host runs systemd, stops the unit and takes back what enabled it
// (systemctl disable --now): a unit whose guest definition is gone must not
// go on running, nor start at the next boot, from files the guest removed.
void stop_host_unit(const char *unit);

// When the host runs systemd, stops the unit (one that its SysV generator
// made of an init script, which cannot be disabled by itself).
void stop_generated_unit(const char *unit);
