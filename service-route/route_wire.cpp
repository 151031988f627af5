/*
 * Checks and unpacks a route request on the receiving side. route_header_fault bounds the header
 * first, including argc, envc and strings_len, before route_split_strings trusts those counts.
 * route_place_descriptors maps the received descriptors into fixed slots by the header's mask. The
 * remaining helpers name tools, vet image names, pick the signals passed on and turn signals into
 * a readable descriptor.
 */
#include "route_wire.h"

#include <csignal>
#include <cstring>
#include <err.h>
#include <sys/signalfd.h>

// A request's tool field indexes this table, so the order is the wire numbering.
const char *const route_tool_names[ROUTE_TOOL_COUNT] = {"invoke-rc.d", "update-rc.d", "service"};

int
route_tool_by_name(const char *name)
{
	for (int i = 0; i < ROUTE_TOOL_COUNT; i++)
		if (strcmp(name, route_tool_names[i]) == 0)
			return i;
	return -1;
}

int
route_fd_count(uint32_t fd_mask)
{
	int n = 0;
	// Counts set bits below ROUTE_FD_SLOTS; mask 0b101 gives 2.
	for (int slot = 0; slot < ROUTE_FD_SLOTS; slot++)
		n += (int)((fd_mask >> slot) & 1u);
	return n;
}

const char *
route_header_fault(const route_request_t *req)
{
	if (req->magic != ROUTE_MAGIC && req->magic != ROUTE_MAGIC_V1)
		return "not a request of this route";
	if (req->tool >= ROUTE_TOOL_COUNT)
		return "no such tool";
	if (req->fd_mask >= (1u << ROUTE_FD_SLOTS))
		return "unknown descriptors";
	if (req->umask > 0777)
		return "not a umask";
	// The front ends find out what they stand for from argv[0].
	if (req->argc == 0)
		return "no argv[0]";
	if (req->argc > ROUTE_ARGC_MAX || req->envc > ROUTE_ENVC_MAX ||
	    req->strings_len > ROUTE_STRINGS_MAX)
		return "argument list too long";
	// Each entry holds its zero byte at least.
	if (req->strings_len < (uint64_t)req->argc + req->envc)
		return "strings shorter than their entries";
	return nullptr;
}

const char *
route_place_descriptors(uint32_t fd_mask, const int *got, int ngot, bool truncated,
                        int fds[ROUTE_FD_SLOTS])
{
	// Every slot starts at -1, so even a refused request leaves no stale descriptor in fds.
	for (int slot = 0; slot < ROUTE_FD_SLOTS; slot++)
		fds[slot] = -1;
	// A fifth descriptor, or one fewer than announced, would shift the
	// others into slots they were not meant for.
	if (truncated || fd_mask >= (1u << ROUTE_FD_SLOTS) || ngot != route_fd_count(fd_mask))
		return "the descriptors of the request did not come as announced";
	// Received descriptors fill the set slots from the lowest up; mask 0b101 with got {7, 8} gives
	// fds[0]=7 and fds[2]=8.
	for (int slot = 0, i = 0; slot < ROUTE_FD_SLOTS; slot++)
		if ((fd_mask >> slot) & 1u)
			fds[slot] = got[i++];
	return nullptr;
}

const char *
route_split_strings(char *strings, const route_request_t *req, char **argv, char **envp)
{
	uint32_t entries = req->argc + req->envc, found = 0;
	char *p = strings, *end = strings + req->strings_len;
	// A zero last byte keeps strlen inside the buffer.
	if (req->strings_len > 0 && end[-1] != '\0')
		return "the last string has no end";
	// For argc 1, envc 1 and "service\0A=b\0", argv[0] is "service" and envp[0] is "A=b".
	while (p < end) {
		if (found == entries)
			return "more strings than entries";
		if (found < req->argc)
			argv[found] = p;
		else
			envp[found - req->argc] = p;
		found++;
		p += strlen(p) + 1;
	}
	if (found != entries)
		return "fewer strings than entries";
	// argv and envp need room for argc+1 and envc+1 pointers.
	argv[req->argc] = nullptr;
	envp[req->envc] = nullptr;
	return nullptr;
}

bool
route_is_passed_signal(uint32_t sig)
{
	return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
}

bool
route_is_image_name(const char *name)
{
	// The strnlen bound keeps the read within 256 bytes.
	size_t len = strnlen(name, 256);
	if (len == 0 || len >= 256 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	for (const char *p = name; *p; p++)
		if (*p == '/' || (unsigned char)*p < 0x20 || *p == 0x7f)
			return false;
	return true;
}

int
route_signals_to_fd(const sigset_t *set)
{
	// Blocking comes first so the signals queue on the descriptor instead of taking their default
	// action.
	if (sigprocmask(SIG_BLOCK, set, nullptr) == -1)
		err(1, "cannot block signals");
	int fd = signalfd(-1, set, SFD_CLOEXEC);
	if (fd == -1)
		err(1, "cannot take signals");
	return fd;
}
