// The walk over one read's records, fed bytes that the kernel would and
// would not write.
#include "inotify_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

struct Seen {
	int wd;
	uint32_t mask, cookie, len;
	std::string name; // "(null)" for none
};
std::vector<Seen> seen;

void
note(const struct inotify_event *e, const char *name)
{
	seen.push_back({e->wd, e->mask, e->cookie, e->len, name ? name : "(null)"});
}

std::string
header(int wd, uint32_t mask, uint32_t cookie, uint32_t len)
{
	struct inotify_event e = {};
	e.wd = wd;
	e.mask = mask;
	e.cookie = cookie;
	e.len = len;
	return std::string(reinterpret_cast<const char *>(&e), sizeof e);
}

// A record as the kernel lays it out: header, then the name padded with
// zero bytes to len.
std::string
record(int wd, uint32_t mask, uint32_t cookie, uint32_t len, const std::string &name)
{
	std::string field = name;
	field.resize(len, '\0');
	return header(wd, mask, cookie, len) + field;
}

size_t
walk(const std::string &bytes)
{
	seen.clear();
	return walk_inotify_records(bytes.data(), bytes.size(), note);
}

TEST(InotifyRecords, EachRecordIsTakenByItsOwnLength)
{
	// A queue overflow notice, a short name, a name that fills its field
	// but for one zero byte, and a move with its cookie.
	std::string bytes = record(-1, IN_Q_OVERFLOW, 0, 0, "") +
	                    record(1, IN_CLOSE_WRITE, 0, 16, "a.desktop") +
	                    record(1, IN_CREATE, 0, 16, std::string(15, 'b')) +
	                    record(2, IN_MOVED_TO, 0xfffffffe, 32, "moved in.desktop");
	ASSERT_EQ(walk(bytes), bytes.size());
	ASSERT_EQ(seen.size(), 4u);
	EXPECT_EQ(seen[0].wd, -1);
	EXPECT_EQ(seen[0].len, 0u);
	EXPECT_EQ(seen[0].name, "(null)");
	EXPECT_EQ(seen[1].name, "a.desktop");
	EXPECT_EQ(seen[1].mask, (uint32_t)IN_CLOSE_WRITE);
	EXPECT_EQ(seen[2].name, std::string(15, 'b'));
	EXPECT_EQ(seen[3].name, "moved in.desktop");
	EXPECT_EQ(seen[3].cookie, 0xfffffffeu);
	EXPECT_EQ(seen[3].len, 32u);
}

TEST(InotifyRecords, RecordsAtUnalignedOffsetsAreRead)
{
	// Not the kernel's padding, but a walk by length must not care.
	std::string bytes = record(1, IN_DELETE, 0, 3, "ab") + record(1, IN_CREATE, 0, 5, "cdef");
	ASSERT_EQ(walk(bytes), bytes.size());
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].name, "ab");
	EXPECT_EQ(seen[1].name, "cdef");
	EXPECT_EQ(seen[1].mask, (uint32_t)IN_CREATE);
}

TEST(InotifyRecords, WalkEndsAtARecordThatCannotBeTrusted)
{
	const std::string good = record(1, IN_CLOSE_WRITE, 0, 16, "ok");
	struct Case {
		const char *what;
		std::string tail;
	};
	// Each tail but the broken header, which can only come last, is
	// followed by a good record that must not be reached.
	const Case cases[] = {
	    {"a part of a header", good.substr(0, 10)},
	    {"a name longer than the bytes left", header(1, IN_CREATE, 0, 64) + "x"},
	    {"a length far past the end", header(1, IN_CREATE, 0, 0xfffffff8)},
	    {"a name without its zero byte", record(1, IN_CREATE, 0, 4, "abcd")},
	};
	for (const Case &c : cases) {
		bool last = c.tail.size() < sizeof(struct inotify_event);
		EXPECT_EQ(walk(good + c.tail + (last ? "" : good)), good.size()) << c.what;
		ASSERT_EQ(seen.size(), 1u) << c.what;
		EXPECT_EQ(seen[0].name, "ok") << c.what;
	}
	EXPECT_EQ(walk(""), 0u);
	EXPECT_TRUE(seen.empty());
}

} // namespace
