// The names a request may give a service, and the systemd unit that a
// service name stands for: one rule for the front ends, which look for the
// unit, and the converters and cleaners, which make and remove it.
#pragma once

#include <cstddef>

// Whether a service name found in a request is a single file name. A
// name with a '/' is a path, and "", "." and ".." name a directory rather
// than a definition: any of them would make the job paths point elsewhere.
// Nor is a name with a control character (bytes 1 to 31, 127) one: passed
// to converters as root, a line feed in it would let the caller write
// lines of its choice into logs and definitions.
bool is_service_file_name(const char *name);

// The base of the service's systemd unit (the name up to its first '.',
// as hwclock.sh stands for hwclock.service) into base (size bytes).
// Returns false, with base untouched, when no unit name can be made of it:
// an empty base, a byte that no unit name holds, or one that does not fit
// with its terminator.
bool unit_base_name(const char *service_name, char *base, size_t size);

// The template that the unit base name of an instance stands for
// (getty@tty1 for getty@): the base up to and with its '@', into tmpl
// (size bytes). False, with tmpl untouched, for a base that names no
// instance (no '@', or nothing before or after it) or does not fit.
bool unit_template_name(const char *base, char *tmpl, size_t size);
