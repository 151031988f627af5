/*
 * Holds one row per request kind, indexed by req_t, and follows the delegated road for a request
 * with callbacks that do the real work. delegate_request stores the kind in a file-level variable
 * before the road starts, and the callbacks that run or forward the guest's tool read it from
 * there. The road's rule comes from the kind's row, and its world comes from real_road.
 */
#include "request_kinds.h"

#include "bridge.h"
#include "check.h"
#include "definition_programs.h"
#include "privilege.h"

#include <cstring>
#include <err.h>
#include <sys/mman.h>
#include <unistd.h>

// A row a kind, in the order of req_t.
static const request_kind_t request_kinds[] = {
    {"/sbin/initctl",
     {"/sbin/initctl", NULL, NULL, "initctl", false},
     {&control_verbs, +1, true, false, NULL}},
    {"/usr/sbin/invoke-rc.d",
     {"/bin/sh", "sh", "/usr/sbin/invoke-rc.d", "invoke-rc.d", true},
     {&control_verbs, -1, false, false, "--skip-systemd-native"}},
    {"/usr/sbin/update-rc.d",
     {"/usr/bin/perl", "perl", "/usr/sbin/update-rc.d", "update-rc.d", true},
     {&update_rc_verbs, -1, false, true, NULL}},
    {"/usr/sbin/service",
     {"/usr/sbin/service", NULL, NULL, "service", true},
     {&control_verbs, -1, false, false, NULL}},
    {"/bin/systemctl", {NULL, NULL, NULL, NULL, false}, {&systemctl_verbs, +1, false, false, NULL}},
};
// The row count must equal REQ_SYSTEMCTL + 1, so a missing or extra row fails the build instead of
// shifting every later kind.
static_assert(sizeof request_kinds / sizeof *request_kinds == REQ_SYSTEMCTL + 1,
              "a row for every kind of request");

const request_kind_t *
find_request_kind(req_t kind)
{
	// The unsigned cast turns a negative kind into a huge value, so one comparison rejects both
	// negative and too-large kinds; for example, -1 becomes UINT_MAX.
	if ((unsigned)kind >= sizeof request_kinds / sizeof *request_kinds)
		return NULL;
	return &request_kinds[kind];
}

// The kind of the request this process handles, for the road's steps.
static req_t request_kind;

static void
run_guest_tool_first(int argc, char **argv)
{
	run_guest_tool(find_request_kind(request_kind)->guest, argc, argv);
}

static void
forward_request(char **argv)
{
	forward_upstart_request(request_kind, argv);
}

// Before anything runs as root for someone else: the place that the
// programs to run are chosen from must be root's alone.
static void
raise_identity()
{
	// The layout is checked only when raise_to_root reports a caller who is not root now running
	// as root; a root caller, or one without the right to rise, skips the check.
	if (raise_to_root())
		check_trusted_layout();
}

static bool
file_exists(const char *path)
{
	return access(path, F_OK) == 0;
}

static bool
read_host_definition(const char *path, time_t *changed)
{
	char *text;
	int len;
	struct stat host;
	map_file_as_string(path, &text, &len, &host);
	// The marker anywhere in the text makes the definition a wrapper. The ctime goes to
	// decide_ownership to compare with the guest's mtime.
	bool wrapped = strstr(text, wrap_marker) != NULL;
	*changed = host.st_ctime;
	munmap(text, (size_t)len);
	return wrapped;
}

static time_t
modification_time(const char *path)
{
	struct stat guest;
	if (stat(path, &guest) == -1)
		err(1, "Failed to stat file %s", path);
	return guest.st_mtime;
}

[[noreturn]] static void
refuse_host_service(const char *name)
{
	errx(1,
	     "You are trying to invoke service *%s* of the host system from the guest "
	     "one.\nThis action is prohibited; please refer to the user guide for more "
	     "details.",
	     name);
}

static void
warn_both_sides(const char *name)
{
	warnx("The service *%s* exists both in host and guest systems.\nThis configuration "
	      "is not supported; please refer to the user guide for more details.",
	      name);
}

static void
convert_definition(const init_system &sys, const char *name)
{
	convert_service(sys.converter, name);
}

// The initializer is positional, so the callbacks must stay in the field order of road_ops_t.
static const road_ops_t real_road = {
    run_guest_tool_first, forward_request,      raise_identity,    restore_identity,
    file_exists,          read_host_definition, modification_time, refuse_host_service,
    warn_both_sides,      convert_definition,   remove_definition, stop_host_unit,
};

int
delegate_request(req_t kind, int argc, char **argv)
{
	// This must be set before the road starts, since run_guest_tool_first and forward_request read
	// it.
	request_kind = kind;
	road_end_t end = follow_delegated_road(real_road, find_request_kind(kind)->road,
	                                       path_prefix, argc, argv);
	// Every other end has already ended the process inside its step.
	check(end == ROAD_GUEST_TOOL_ANSWERED);
	return 0;
}
