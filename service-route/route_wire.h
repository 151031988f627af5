// The route of a guest's service request to the host: what the guest-side
// program (svcbridge-route) and the host's daemon (svcbridge-routed) say to
// each other over the image's socket, and the names both sides agree on.
//
// A request is one header followed by the strings of the argument vector
// and the environment, each ending in a zero byte. The caller's standard
// streams and working directory travel as descriptors with the header.
// While the request runs, the caller sends the signals that interrupt it;
// the daemon answers once, with how the front end ended.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Inside the image, as the guest sees it, and below the image root on the
// host: the same file.
#define ROUTE_SOCKET_GUEST_PATH "/.korvane/route.sock"
#define ROUTE_IMAGES_DIR "/opt/korvane/images/"
#define ROUTE_SOCKET_IN_IMAGE ".korvane/route.sock"
#define ROUTE_INTEGRATION_IN_IMAGE ".korvane/upstart-integration"
// The image's name, as its directory below ROUTE_IMAGES_DIR is named, one
// line written by the install: inside the guest nothing else tells it, and
// the guest-side program names the image's socket unit with it.
#define ROUTE_IMAGE_NAME_GUEST_PATH "/.korvane/image-name"

// The tools that the route serves, in the order of their numbers on the
// wire; the front end of each lies under the tool's name in the image's
// integration directory. Nothing else is reachable through the route.
enum route_tool_t { ROUTE_INVOKE_RC_D, ROUTE_UPDATE_RC_D, ROUTE_SERVICE, ROUTE_TOOL_COUNT };
extern const char *const route_tool_names[ROUTE_TOOL_COUNT];
// The tool whose name is exactly name, or -1.
int route_tool_by_name(const char *name);

// Descriptors that may come with a request, as bits of fd_mask, in this
// order: the three standard streams and the working directory.
enum { ROUTE_FD_STDIN = 1, ROUTE_FD_STDOUT = 2, ROUTE_FD_STDERR = 4, ROUTE_FD_CWD = 8 };
enum { ROUTE_FD_SLOTS = 4 };

// Bounds that a request must keep: the kernel's own bound on an argument
// vector and environment together is 2 MiB by default.
enum {
	ROUTE_STRINGS_MAX = 2 * 1024 * 1024,
	ROUTE_ARGC_MAX = 65536,
	ROUTE_ENVC_MAX = 65536,
};

#define ROUTE_MAGIC 0x4b565232u // "KVR2"
// The guest-side program that an image got from an earlier install, until
// the image is installed again: the same request, but it knows no
// ROUTE_STARTED, which the daemon then does not send.
#define ROUTE_MAGIC_V1 0x4b565231u // "KVR1"

struct route_request_t {
	uint32_t magic;
	uint32_t tool;
	uint32_t umask;
	uint32_t fd_mask;
	uint32_t argc;
	uint32_t envc;
	uint32_t strings_len;
};

// What travels after the request: the caller's signals one way; the other
// way, that the front end started, then how it ended (or, instead of both,
// that the caller's user already has as many requests running as the
// daemon serves for one user, that number as the value).
enum route_message_kind_t {
	ROUTE_EXITED = 1,
	ROUTE_KILLED = 2,
	ROUTE_SIGNAL = 3,
	ROUTE_STARTED = 4,
	ROUTE_BUSY = 5,
};
struct route_message_t {
	uint32_t kind;
	uint32_t value;
};

// The number of descriptors that fd_mask announces.
int route_fd_count(uint32_t fd_mask);

// Why a request header cannot be served, or NULL when it keeps every bound.
const char *route_header_fault(const route_request_t *req);

// Puts the ngot descriptors that came with a header into the slots that
// its fd_mask announces, in order, and -1 into the others. truncated: the
// kernel had more than fit and closed the rest. Returns NULL, or why they
// did not come as announced (then the slots hold nothing that came).
const char *route_place_descriptors(uint32_t fd_mask, const int *got, int ngot, bool truncated,
                                    int fds[ROUTE_FD_SLOTS]);

// Splits the strings of a request whose header passed route_header_fault
// into argv (argc entries) and envp (envc entries), each vector ending in
// NULL; the vectors point into strings. Returns NULL, or why the strings
// do not hold exactly argc + envc zero-terminated entries.
const char *route_split_strings(char *strings, const route_request_t *req, char **argv,
                                char **envp);

// The signals that a caller may pass on to its request: those a terminal
// or a service manager uses to interrupt a program.
bool route_is_passed_signal(uint32_t sig);

// A name that can stand for an image: a single path component.
bool route_is_image_name(const char *name);

// Blocks the signals of set and makes them arrive on a descriptor
// instead (close-on-exec), which both ends wait on beside their socket;
// ends the process when it cannot.
int route_signals_to_fd(const sigset_t *set);
