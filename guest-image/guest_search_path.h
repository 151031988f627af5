// Where a bare program name is found in a guest: the search path that the
// guest's own root sessions have, with /usr/local first, so that the
// route's links in the guest's /usr/local/sbin stand before its tools.
#pragma once

#include <cstddef>

#define GUEST_SEARCH_PATH "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

// The host's standard search path (a Debian root session's): the one that
// every host-side program a front end starts gets, whoever the caller and
// whatever the caller's own search path.
#define HOST_SEARCH_PATH "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

// The path of name in the index-th directory of GUEST_SEARCH_PATH (from 0),
// "DIR/NAME", into out (size bytes); returns its length as snprintf does
// (size or more: it did not fit), and 0 when there is no such directory.
size_t guest_search_candidate(size_t index, const char *name, char *out, size_t size);
