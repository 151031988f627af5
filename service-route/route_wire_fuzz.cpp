// The daemon's reading of a request, fed any bytes a caller can send: the
// header, the descriptors the kernel handed over with it, and the strings,
// taken in the daemon's order (descriptors, header, strings). Whatever the
// bytes, a request is either refused or yields what the daemon starts the
// front end with: argument and environment vectors within their bounds,
// each entry a zero-terminated string inside the bytes received, laid end
// to end exactly as they came, and in the descriptor slots only the
// descriptors the header announced, each once and in order.
//
// The input: one byte (bits 0-2: how many descriptors came, bit 3: the
// kernel cut them short), the header as it travels, then the strings. The
// strings are copied to a buffer of exactly the length the header gives,
// so a look past them is a finding; fewer bytes than that is a caller that
// went away, which the daemon never splits.
#include "route_wire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

char *argv[ROUTE_ARGC_MAX + 1];
char *envp[ROUTE_ENVC_MAX + 1];

void
check(bool ok)
{
	if (!ok)
		abort();
}

// The descriptors placed for a request that was not refused.
void
check_slots(uint32_t fd_mask, const int *got, const int *fds)
{
	int next = 0;
	for (int slot = 0; slot < ROUTE_FD_SLOTS; slot++) {
		if ((fd_mask >> slot) & 1u)
			check(fds[slot] == got[next++]);
		else
			check(fds[slot] == -1);
	}
	check(next == route_fd_count(fd_mask));
}

// The vectors of a request that was not refused, against its strings.
void
check_vectors(const route_request_t *req, const char *strings)
{
	check(req->argc >= 1 && req->argc <= ROUTE_ARGC_MAX && req->envc <= ROUTE_ENVC_MAX);
	check(req->strings_len <= ROUTE_STRINGS_MAX);
	check(argv[req->argc] == nullptr && envp[req->envc] == nullptr);
	size_t at = 0;
	for (uint32_t i = 0; i < req->argc + req->envc; i++) {
		const char *entry = i < req->argc ? argv[i] : envp[i - req->argc];
		// Each entry starts where the one before it ended, inside the
		// strings, and its zero byte lies inside them too.
		check(entry == strings + at);
		const void *end = memchr(entry, '\0', req->strings_len - at);
		check(end != nullptr);
		at = (size_t)((const char *)end - strings) + 1;
	}
	check(at == req->strings_len);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 + sizeof(route_request_t))
		return 0;
	int ngot = data[0] & 7;
	bool truncated = (data[0] & 8) != 0;
	route_request_t req;
	memcpy(&req, data + 1, sizeof req);
	const uint8_t *rest = data + 1 + sizeof req;
	size_t rest_len = size - 1 - sizeof req;

	// Descriptor numbers that cannot be mistaken for the -1 of an empty slot.
	int got[8];
	for (int i = 0; i < 8; i++)
		got[i] = 100 + i;
	int fds[ROUTE_FD_SLOTS];
	if (route_place_descriptors(req.fd_mask, got, ngot, truncated, fds) != nullptr) {
		for (int fd : fds)
			check(fd == -1);
		return 0;
	}
	check(!truncated && ngot <= ROUTE_FD_SLOTS);
	check_slots(req.fd_mask, got, fds);
	if (route_header_fault(&req) != nullptr)
		return 0;
	if (rest_len < req.strings_len)
		return 0;
	std::vector<char> strings(rest, rest + req.strings_len);
	if (route_split_strings(strings.data(), &req, argv, envp) != nullptr)
		return 0;
	check_vectors(&req, strings.data());
	return 0;
}
