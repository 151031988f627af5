// The relay's rule over records of every kind the watch delivers, with the
// entry's file type given rather than looked up.
#include "relay_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The type that fake_type hands back for any name; each case sets it before the rule is called.
mode_t given_type;
std::string asked_for; // the names whose type the rule asked for

// Appends each asked name with a trailing ';', so one ask for "a.desktop" leaves "a.desktop;" and
// a second ask would leave it twice.
mode_t
fake_type(const char *name)
{
	asked_for += name;
	asked_for += ';';
	return given_type;
}

TEST(RelayRule, ActionForEachRecord)
{
	// NONE is what entry_type gives for an entry whose type cannot be learnt, as for one gone
	// before it was looked at.
	const mode_t REG = S_IFREG, LNK = S_IFLNK, DIR = S_IFDIR, NONE = 0;
	struct Case {
		const char *what;
		uint32_t mask;
		const char *name;
		mode_t type;
		relay_action_t action;
		// True only where IN_CREATE comes without IN_ISDIR and without any bit the rule checks
		// first (close after writing, moved in, moved out, delete).
		bool asks_type;
	} cases[] = {
	    {"closed after writing", IN_CLOSE_WRITE, "a.desktop", REG, RELAY_FORWARD, false},
	    {"moved in", IN_MOVED_TO, "a.desktop", REG, RELAY_FORWARD, false},
	    {"link moved in", IN_MOVED_TO, "a.desktop", LNK, RELAY_FORWARD, false},
	    {"deleted", IN_DELETE, "a.desktop", NONE, RELAY_CLEAN_UP, false},
	    {"moved out", IN_MOVED_FROM, "a.desktop", NONE, RELAY_CLEAN_UP, false},
	    {"created as a link", IN_CREATE, "a.desktop", LNK, RELAY_FORWARD_LINK, true},
	    {"created as a file: waits for its close", IN_CREATE, "a.desktop", REG, RELAY_NOTHING,
	     true},
	    {"created, gone before it was looked at", IN_CREATE, "a.desktop", NONE, RELAY_NOTHING,
	     true},
	    {"created as a directory entry of another kind", IN_CREATE, "a.desktop", DIR,
	     RELAY_NOTHING, true},
	    {"directory created", IN_CREATE | IN_ISDIR, "d", DIR, RELAY_NOTHING, false},
	    {"directory moved in", IN_MOVED_TO | IN_ISDIR, "d", DIR, RELAY_NOTHING, false},
	    {"directory deleted", IN_DELETE | IN_ISDIR, "d", NONE, RELAY_NOTHING, false},
	    {"directory moved out", IN_MOVED_FROM | IN_ISDIR, "d", NONE, RELAY_NOTHING, false},
	    {"record without a name", IN_CLOSE_WRITE, nullptr, REG, RELAY_NOTHING, false},
	    {"queue overflow", IN_Q_OVERFLOW, nullptr, NONE, RELAY_NOTHING, false},
	    {"watch removed", IN_IGNORED, nullptr, NONE, RELAY_NOTHING, false},
	    {"opened only", IN_OPEN, "a.desktop", REG, RELAY_NOTHING, false},
	    {"any name, not only launchers", IN_CLOSE_WRITE, "notes.txt", REG, RELAY_FORWARD,
	     false},
	    {"write and move out in one record: forward wins", IN_CLOSE_WRITE | IN_MOVED_FROM,
	     "a.desktop", REG, RELAY_FORWARD, false},
	    {"move in and create in one record: no type asked", IN_MOVED_TO | IN_CREATE,
	     "a.desktop", LNK, RELAY_FORWARD, false},
	    {"delete and create in one record: clean up", IN_DELETE | IN_CREATE, "a.desktop", LNK,
	     RELAY_CLEAN_UP, false},
	};
	for (const Case &c : cases) {
		// Both globals are reset per case, so a type or an ask left by one case cannot pass
		// another.
		given_type = c.type;
		asked_for.clear();
		EXPECT_EQ(classify_record(c.mask, c.name, fake_type), c.action) << c.what;
		// Checks both that the type was asked exactly once when expected and that it was never
		// asked otherwise.
		EXPECT_EQ(asked_for, c.asks_type ? std::string(c.name) + ";" : "") << c.what;
	}
}

} // namespace
