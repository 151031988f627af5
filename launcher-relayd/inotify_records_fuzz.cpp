// The walk over one read's records, fed any bytes of any length the daemon
// can read at once, against a plain model that decodes the records byte by
// byte: the same records, in the same order, with the same fields and
// names, and the walk stops at the same offset. The bytes are copied to a
// buffer of exactly their length, so a look past the end is a finding.
#include "inotify_records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Seen {
	int32_t wd;
	uint32_t mask, cookie, len;
	size_t name_at; // offset of the name in the buffer, 0 for none
	std::string name;
};

const char *walked_buf;
std::vector<Seen> walked;

void
note(const struct inotify_event *e, const char *name)
{
	Seen s = {e->wd, e->mask, e->cookie, e->len, 0, ""};
	if (name) {
		s.name_at = (size_t)(name - walked_buf);
		s.name = name;
	}
	walked.push_back(s);
}

// The kernel writes its records in the machine's byte order; the model
// spells out the little-endian one rather than reuse the walk's copying.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the model decodes little-endian");

uint32_t
u32_at(const std::string &b, size_t at)
{
	return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 |
	       (uint32_t)(uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

// A record is a 16-byte header (watch, mask, cookie, name length) and a
// name field of that length holding a zero-terminated name. The walk goes
// on while a whole record is left; it stops at one that is cut short or
// whose name has no zero byte in its field.
size_t
model(const std::string &b, std::vector<Seen> *out)
{
	size_t off = 0;
	while (off + 16 <= b.size()) {
		Seen s = {(int32_t)u32_at(b, off),
		          u32_at(b, off + 4),
		          u32_at(b, off + 8),
		          u32_at(b, off + 12),
		          0,
		          ""};
		if ((uint64_t)off + 16 + s.len > b.size())
			break;
		std::string field = b.substr(off + 16, s.len);
		size_t zero = field.find('\0');
		if (s.len > 0 && zero == std::string::npos)
			break;
		if (s.len > 0) {
			s.name_at = off + 16;
			s.name = field.substr(0, zero);
		}
		out->push_back(s);
		off += 16 + s.len;
	}
	return off;
}

bool
same(const Seen &a, const Seen &b)
{
	return a.wd == b.wd && a.mask == b.mask && a.cookie == b.cookie && a.len == b.len &&
	       a.name_at == b.name_at && a.name == b.name;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > INOTIFY_READ_MAX)
		size = INOTIFY_READ_MAX;
	std::string bytes(reinterpret_cast<const char *>(data), size);
	std::vector<char> exact(data, data + size);
	walked_buf = exact.data();
	walked.clear();
	size_t walked_to = walk_inotify_records(exact.data(), size, note);

	std::vector<Seen> expected;
	size_t expected_to = model(bytes, &expected);
	if (walked_to != expected_to || walked.size() != expected.size()) {
		fprintf(stderr, "walk: %zu records to offset %zu; model: %zu to %zu\n",
		        walked.size(), walked_to, expected.size(), expected_to);
		abort();
	}
	for (size_t i = 0; i < expected.size(); i++)
		if (!same(walked[i], expected[i])) {
			fprintf(stderr, "record %zu differs from the model\n", i);
			abort();
		}
	return 0;
}
