// The host definitions made from a guest's, as text. root is the image root
// (an absolute host path ending in one slash); guest is the guest's
// definition as a zero-terminated text. A definition that cannot be made
// safely ends the process with a message.
#pragma once

#include "definitions.h"

// The host's /etc/init.d/NAME: the guest script's LSB header, then a run
// of the guest script with the guest's /bin/sh through the wrapper.
void make_sysv_script(text_out *out, const char *root, const char *guest_path, const char *guest);

// The host's /etc/init/NAME.conf: the guest job's stanzas that its table
// lets through, its exec and script sections run with the guest's /bin/sh
// through the wrapper, behind a cd to its chdir. False, with r filled, for
// a job that holds any other stanza, or whose stanzas Upstart could read
// otherwise than the converter. Never ends the process.
bool make_upstart_job(text_out *out, const char *root, const char *guest, refusal *r);

// The systemd unit text with each CRLF made a line feed, as systemd reads
// it. systemd also ends a line at a carriage return alone, where the
// converter and exec-prefixer would not: such a unit is refused, with the
// line it stands on. Returns the new length.
size_t take_crlf_line_ends(const char *guest_path, char *text, size_t len);

// The systemd unit text with its continued lines joined, as systemd reads
// them (backslash and line feed become a space). Returns the new length.
size_t join_continued_lines(char *text, size_t len);

// The command line of guest-exec in this image, as a unit may hold it: the
// image root is refused when a unit could not hold it plainly.
void guest_exec_path(const char *root, char *path, size_t size);

// The host's /lib/systemd/system/BASE.service, from the guest unit after
// exec-prefixer has put the guest-exec path (prefix) in front of the
// commands it knows: every command setting runs through guest-exec, and
// the settings of paths that systemd opens itself point into the image.
void make_systemd_unit(text_out *out, const char *root, const char *prefix, const char *prefixed);
