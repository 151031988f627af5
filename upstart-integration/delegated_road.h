// The delegated road of a request: the order of its steps and the
// decisions taken on the facts it gathers, with every call that reaches
// the world an operation of a table. The front ends fill the table with
// the real calls; tests fill it in memory and follow the road without a
// file system or privilege.
#pragma once

#include "init_systems.h"
#include "upstart_text.h"

#include <ctime>

// How the delegated road treats one kind of request.
struct road_rule_t {
	// The verbs of the tool's command line, and where the service name
	// stands from its verb.
	const verb_table_t *verbs;
	int name_offset;
	bool upstart_only; // only the Upstart definitions are acted on
	// The guest's tool runs first, and takes the host tool's place for a
	// request that names a service.
	bool guest_tool_first;
	// The tool's option that leaves a native systemd unit alone; a stop
	// with it stops the host's unit made for the guest. Null for a tool
	// without one.
	const char *skip_native_option;
};

// What the road does to the world. The steps marked "ends the request"
// never return in the front ends; in memory they may, and the road then
// stops there.
struct road_ops_t {
	// Runs the guest's own tool for the request and waits for it.
	void (*run_guest_tool)(int argc, char **argv);
	// Hands the request to the host's tool (ends the request).
	void (*forward)(char **argv);
	// Becomes user 0 where it may, then gives the caller's identity back.
	void (*raise_identity)();
	void (*restore_identity)();
	// The facts: whether a file is there; whether a host definition holds
	// the wrap marker, with its status-change time; a guest definition's
	// modification time.
	bool (*exists)(const char *path);
	bool (*read_host_definition)(const char *path, time_t *ctime);
	time_t (*modification_time)(const char *path);
	// Refuses a service of the host alone (ends the request), or warns
	// about one on both sides.
	void (*refuse)(const char *name);
	void (*warn_both_sides)(const char *name);
	// Runs the system's converter for the service, or its cleaner, and
	// waits for it.
	void (*convert)(const init_system &sys, const char *name);
	void (*clean)(const init_system &sys, const char *name);
	// Stops the service's unit made for the guest in the host's init
	// system, and waits for that.
	void (*stop_unit)(const init_system &sys, const char *name);
};

// Where the road stopped: the host's tool got the request, the service was
// refused, or the guest's tool answered a request of a kind whose guest
// tool comes first (status 0).
enum road_end_t { ROAD_FORWARDED, ROAD_REFUSED, ROAD_GUEST_TOOL_ANSWERED };

// Follows the road for the request argv (argc arguments) of the kind
// rule, with the image root image_root (absolute, ending in a slash). A
// definition path that does not fit ends the process with status 1.
road_end_t follow_delegated_road(const road_ops_t &ops, const road_rule_t &rule,
                                 const char *image_root, int argc, char **argv);
