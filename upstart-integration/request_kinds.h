// Everything that sets one kind of request apart, in one table, and the
// delegated road followed with the real calls of the world.
#pragma once

#include "delegated_road.h"
#include "guest_tool.h"
#include "upstart_helpers.h"

struct request_kind_t {
	const char *host_tool; // the host's tool, which takes the request over
	guest_tool_t guest;
	road_rule_t road; // how the delegated road treats the request
};

// The row of a kind; null for a value that names no kind.
const request_kind_t *find_request_kind(req_t kind);

// With delegation on: brings the host's definitions of the named service
// in step with the guest's, then hands the request to the host's tool.
// Every end of the road but the guest tool's answer ends the process in
// its step; that one returns 0.
int delegate_request(req_t kind, int argc, char **argv);
