// The image root found from a program's location, the image's name, and the
// guest's search path, as pure functions.
#include "guest_search_path.h"
#include "id_range.h"
#include "own_image_root.h"

#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

TEST(OwnImageRoot, RootOfAProgramsLocation)
{
	struct Case {
		const char *path, *where, *root; // root nullptr: not in place
	} cases[] = {
	    {"/srv/img/.korvane/upstart-integration/service", ".korvane/upstart-integration/",
	     "/srv/img/"},
	    {"/.korvane/upstart-integration/invoke-rc.d", ".korvane/upstart-integration/", "/"},
	    {"/opt/korvane/images/debian-8/.korvane/guest-exec", ".korvane/",
	     "/opt/korvane/images/debian-8/"},
	    {"/opt/korvane/images/debian-8/.korvane/app-launcher-convert",
	     ".korvane/app-launcher-convert", "/opt/korvane/images/debian-8/"},
	    {"/.korvane/app-launcher-convert", ".korvane/app-launcher-convert", "/"},
	    // Not directly in the directory, or under another name.
	    {"/srv/img/.korvane/upstart-integration/sub/service", ".korvane/upstart-integration/",
	     nullptr},
	    {"/srv/img/.korvane/app-launcher-convert2", ".korvane/app-launcher-convert", nullptr},
	    {"/srv/img/.korvane/old-app-launcher-convert", ".korvane/app-launcher-convert",
	     nullptr},
	    // The directory's name must be whole parts of the path.
	    {"/srv/img/x.korvane/upstart-integration/service", ".korvane/upstart-integration/",
	     nullptr},
	    {"/srv/img/.korvane/guest-upstart-integration/service", ".korvane/upstart-integration/",
	     nullptr},
	    {"/usr/local/bin/service", ".korvane/upstart-integration/", nullptr},
	    {"/upstart-integration/service", ".korvane/upstart-integration/", nullptr},
	    {".korvane/upstart-integration/service", ".korvane/upstart-integration/", nullptr},
	    {"/srv/img/.korvane/upstart-integration/", ".korvane/upstart-integration/", nullptr},
	};
	for (const Case &c : cases) {
		size_t len = image_root_length(c.path, c.where);
		if (c.root == nullptr)
			EXPECT_EQ(len, 0u) << c.path;
		else
			EXPECT_EQ(std::string(c.path, len), c.root) << c.path;
	}
}

TEST(OwnImageRoot, ImageNameIsTheRootsLastPart)
{
	struct Case {
		const char *root, *name;
	} cases[] = {
	    {"/opt/korvane/images/debian-8/", "debian-8"},
	    {"/opt/korvane/images/debian-8", "debian-8"},
	    {"/srv/img//", "img"},
	    {"/", ""},
	    {"", ""},
	};
	for (const Case &c : cases) {
		size_t len;
		const char *name = image_name_of(c.root, strlen(c.root), &len);
		EXPECT_EQ(std::string(name, len), c.name) << c.root;
	}
}

TEST(GuestSearchPath, CandidatesInOrderThenNone)
{
	const char *const dirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
	                            "/usr/bin",        "/sbin",          "/bin"};
	char out[64];
	size_t i = 0;
	for (const char *dir : dirs) {
		std::string want = std::string(dir) + "/cron";
		EXPECT_EQ(guest_search_candidate(i++, "cron", out, sizeof out), want.size());
		EXPECT_EQ(std::string(out), want);
	}
	EXPECT_EQ(guest_search_candidate(i, "cron", out, sizeof out), 0u);
	EXPECT_EQ(guest_search_candidate(100, "cron", out, sizeof out), 0u);
	// A candidate that does not fit says so, as snprintf does.
	char small[8];
	EXPECT_EQ(guest_search_candidate(0, "cron", small, sizeof small), 20u);
	EXPECT_EQ(std::string(small), "/usr/lo");
}

TEST(IdRange, FileTextAcceptedAndRefused)
{
	struct Case {
		const char *text;
		unsigned first; // 0: refused
	} cases[] = {
	    {"1879048192 65536\n", 0x70000000u},
	    {"1879113728 65536\n", 0x70010000u},
	    {"2147418112 65536\n", 0x70000000u + 4095u * 65536u},
	    {"1879048192 65536", 0},     // no line feed
	    {"1879048192 65536\n\n", 0}, // more after it
	    {"1879048193 65536\n", 0},   // not at a slot's start
	    {"1879048192 65535\n", 0},   // another size
	    {"1879048192  65536\n", 0},  // two spaces
	    {"01879048192 65536\n", 0},  // a leading zero
	    {"0 65536\n", 0},            // the host's own IDs
	    {"2147483648 65536\n", 0},   // past the last slot
	    {"99999999999 65536\n", 0},  // past 32 bits
	    {"-1879048192 65536\n", 0},
	    {"", 0},
	};
	for (const Case &c : cases) {
		id_range r{};
		bool ok = parse_id_range(c.text, strlen(c.text), &r);
		EXPECT_EQ(ok, c.first != 0) << c.text;
		if (ok) {
			EXPECT_EQ(r.first, c.first) << c.text;
			EXPECT_EQ(r.count, ID_RANGE_SIZE) << c.text;
			char back[64];
			EXPECT_EQ(std::string(back, format_id_range(&r, back, sizeof back)),
			          c.text);
		}
	}
}

TEST(IdRange, MembershipAtTheEdges)
{
	id_range r = id_range_of_slot(1);
	EXPECT_FALSE(id_in_range(&r, r.first - 1));
	EXPECT_TRUE(id_in_range(&r, r.first));
	EXPECT_TRUE(id_in_range(&r, r.first + ID_RANGE_SIZE - 1));
	EXPECT_FALSE(id_in_range(&r, r.first + ID_RANGE_SIZE));
	EXPECT_FALSE(id_in_range(&r, 0));
}

TEST(IdRange, LowestFreeSlot)
{
	id_range s0 = id_range_of_slot(0), s1 = id_range_of_slot(1), s2 = id_range_of_slot(2);
	struct Case {
		std::vector<id_range> taken;
		unsigned first;
	} cases[] = {
	    {{}, s0.first},
	    {{s0}, s1.first},
	    {{s1}, s0.first},     // a hole left by a destroyed image is taken again
	    {{s0, s2}, s1.first}, // in any order
	    {{s2, s1, s0}, 0x70030000u},
	    {{{s0.first + 5, 1}}, s1.first}, // a range that overlaps a slot takes it
	};
	for (const Case &c : cases) {
		id_range r{};
		ASSERT_TRUE(lowest_free_range(c.taken.data(), c.taken.size(), &r));
		EXPECT_EQ(r.first, c.first);
		EXPECT_EQ(r.count, ID_RANGE_SIZE);
	}
	std::vector<id_range> all;
	for (unsigned slot = 0; slot < ID_RANGE_SLOTS; slot++)
		all.push_back(id_range_of_slot(slot));
	id_range r{};
	EXPECT_FALSE(lowest_free_range(all.data(), all.size(), &r));
}

TEST(IdRange, WhatBecomesOfAnOwner)
{
	id_range r = id_range_of_slot(1);
	struct Case {
		unsigned id;
		id_shift_t shift;
		unsigned to;
	} cases[] = {
	    {0, ID_SHIFT, r.first},                      // the guest's root
	    {1000, ID_SHIFT, r.first + 1000},            // a guest user
	    {65534, ID_SHIFT, r.first + 65534},          // nobody
	    {65535, ID_SHIFT, r.first + 65535},          // the last of the guest's
	    {r.first, ID_KEEP, r.first},                 // shifted already
	    {r.first + 65535, ID_KEEP, r.first + 65535}, // the range's last
	    {65536, ID_FOREIGN, 65536},                  // a host user's
	    {r.first - 1, ID_FOREIGN, r.first - 1},      // another image's
	    {r.first + 65536, ID_FOREIGN, r.first + 65536},
	    {0xffffffffu, ID_FOREIGN, 0xffffffffu},
	};
	for (const Case &c : cases) {
		unsigned to = 7;
		EXPECT_EQ(id_shift_of(&r, c.id, &to), c.shift) << c.id;
		EXPECT_EQ(to, c.to) << c.id;
	}
}

static std::vector<unsigned char>
le_words(std::initializer_list<unsigned> words)
{
	std::vector<unsigned char> b;
	for (unsigned w : words)
		for (int i = 0; i < 4; i++)
			b.push_back((unsigned char)(w >> (8 * i)));
	return b;
}

TEST(IdRange, FileCapabilityHeldInTheGuestsNamespace)
{
	id_range r = id_range_of_slot(2);
	// cap_net_bind_service (bit 10) permitted and effective.
	const unsigned perm = 1u << 10, effective = 1;
	struct Case {
		const char *what;
		std::vector<unsigned char> in;
		std::vector<unsigned char> out; // empty: refused
	} cases[] = {
	    {"revision 2", le_words({0x02000000u | effective, perm, 0, 0, 0}),
	     le_words({0x03000000u | effective, perm, 0, 0, 0, r.first})},
	    {"revision 2, not effective, inheritable and high words",
	     le_words({0x02000000u, perm, 4, 2, 8}),
	     le_words({0x03000000u, perm, 4, 2, 8, r.first})},
	    {"revision 1", le_words({0x01000000u | effective, perm, 0}),
	     le_words({0x03000000u | effective, perm, 0, 0, 0, r.first})},
	    {"revision 3 of the guest's root", le_words({0x03000000u, perm, 0, 0, 0, 0}),
	     le_words({0x03000000u, perm, 0, 0, 0, r.first})},
	    {"revision 3 of the range already", le_words({0x03000000u, perm, 0, 0, 0, r.first}),
	     le_words({0x03000000u, perm, 0, 0, 0, r.first})},
	    {"revision 3 of a host user's", le_words({0x03000000u, perm, 0, 0, 0, 100000}), {}},
	    {"revision 2 of the wrong size", le_words({0x02000000u, perm, 0, 0}), {}},
	    {"revision 3 of the wrong size", le_words({0x03000000u, perm, 0, 0, 0}), {}},
	    {"an unknown revision", le_words({0x04000000u, perm, 0, 0, 0}), {}},
	    {"too short", {1, 2}, {}},
	};
	for (const Case &c : cases) {
		unsigned char out[VFS_CAP_V3_SIZE];
		bool ok = capability_for_range(c.in.data(), c.in.size(), &r, out);
		EXPECT_EQ(ok, !c.out.empty()) << c.what;
		if (ok) {
			EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof out), c.out)
			    << c.what;
		}
	}
}
