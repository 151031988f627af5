// Running the guest's own tool for a request: never directly, always
// through the translator wrapper, as the caller and never with a set-ID
// install's privilege.
#pragma once

// The guest's tool of one kind of request; none (a null executable) for a
// kind the guest has no tool of. An interpreted tool runs as a
// script of the guest's interpreter and gets the request's arguments after
// its script; the others get the request's argv as it came. A divertible
// tool is one that korvane-image may have put aside for the route's link.
struct guest_tool_t {
	const char *executable; // inside the guest
	const char *interpreter, *script;
	const char *name;
	bool divertible;
};

// Runs the guest's tool for the request argv (argc arguments) as a child
// and yields its exit code; a child that did not exit ends the process.
int run_guest_tool(const guest_tool_t &tool, int argc, char **argv);
