// Debian's own service tools of a guest, put aside by the guest's dpkg so
// that the route's link can stand at their Debian paths and every caller
// reaches the route, whatever its search path: korvane-image install
// diverts them, the front ends run the guest's own file from where it was
// put, and korvane-image check and remove find it there.
#pragma once

// What the guest's dpkg-divert appends to a tool's path: /usr/sbin/service
// is then the route's link, /usr/sbin/service.distrib the guest's own.
#define DIVERTED_SUFFIX ".distrib"

// The route's guest-side program, as the guest names it.
#define ROUTE_PROGRAM_GUEST_PATH "/.korvane/svcbridge-route"
