// The host definitions made from a guest's, as text. root is the image root
// (an absolute host path ending in one slash); guest is the guest's
// definition as a zero-terminated text. A definition that cannot be made
// safely ends the process with a message.
#pragma once

#include "definitions.h"
#include "guest_facts.h"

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
// converter would not: such a unit is refused, with the line it stands on.
bool take_crlf_line_ends(char *text, size_t *len, refusal *r);

// The command line of guest-exec in this image, as a unit may hold it: the
// image root is refused when a unit could not hold it plainly.
void guest_exec_path(const char *root, char *path, size_t size);

// The host's /lib/systemd/system/BASE.service, from the guest unit's text
// (its line ends taken already), read as systemd reads it: every setting
// is one that the converter knows, with its translation. The commands run
// through guest-exec (prefix), as the unit's user by the guest's own
// setpriv; the paths that systemd opens name the image's files as the
// guest resolves them; the directories that systemd would make are made
// inside the image; relations reach only standard targets and the image's
// own services; and a sandbox keeps the host's files read-only to the
// service. False, with r, when the unit cannot be made safely.
bool make_systemd_unit(text_out *out, const char *root, const char *prefix, const char *guest,
                       const guest_facts *facts, refusal *r);
