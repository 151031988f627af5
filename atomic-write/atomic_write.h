// Replacing a host file in one step: readers see the old file or the new
// one, never half of one, and a file that the caller may not replace stays
// as it is.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The caller's judgement of the file it is about to replace, dir_fd/name
// (dir is the directory's path, for messages): true when one is there that
// may go, false when none is there. Anything that may not be replaced ends
// the process with the caller's message.
typedef bool (*old_file_check)(int dir_fd, const char *dir, const char *name);

// Writes the len bytes at text as dir_fd/name with mode (not left to the
// umask): a new file under a fresh name in the same directory, written,
// given its mode and flushed, then renamed over the old one, and the
// directory flushed. check_old runs before the new file is made and again
// right before the rename, since the old file may have been swapped
// meanwhile; where it found none, a file that appeared after it looked is
// left in place. A failure ends the process with a message, and the new
// file is removed when the process ends before it was renamed. dir_fd must
// be open for reading (not O_PATH): the directory is flushed through it.
// A check_old for a file of the program's own that may replace a regular
// file of its name and nothing else: false when none is there; a link, a
// folder or a device there ends the process with "DIR/NAME is not a
// regular file; left as it is".
bool regular_file_replaceable(int dir_fd, const char *dir, const char *name);

void write_atomically(int dir_fd, const char *dir, const char *name, const char *text, size_t len,
                      mode_t mode, old_file_check check_old);
