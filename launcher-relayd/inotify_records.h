// Walking the records of one read of an inotify descriptor.
//
// Kept apart from the daemon so that the walk can be fed any bytes, not
// only the kernel's: it never reads past the buffer and never hands out a
// name that is not terminated inside its record.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/inotify.h>

// What the daemon reads at once: room for fifteen records with names of
// the longest kind, and for far more of the usual short ones.
#define INOTIFY_READ_MAX 4096

// Calls each_record for every record of buf[0, size) in turn, advancing by
// the record's own length. The header is copied out, so a record may stand
// at any offset; name is the entry name, or null for a record without one.
// The walk ends at the first record that does not fit the bytes left or
// whose name is not terminated within its length: the kernel writes no
// such record, and nothing after one can be trusted. Returns the number of
// bytes walked.
inline size_t
walk_inotify_records(const char *buf, size_t size,
                     void (*each_record)(const struct inotify_event *event, const char *name))
{
	size_t off = 0;
	while (size - off >= sizeof(struct inotify_event)) {
		struct inotify_event event;
		memcpy(&event, buf + off, sizeof event);
		const char *name = buf + off + sizeof event;
		if (event.len > size - off - sizeof event)
			break;
		if (event.len > 0 && memchr(name, '\0', event.len) == nullptr)
			break;
		each_record(&event, event.len > 0 ? name : nullptr);
		off += sizeof event + event.len;
	}
	return off;
}
