// The ownership decision over every row of its table, without a file
// system: the process tests see the same rows through the real files.
#include "ownership.h"

#include <gtest/gtest.h>

namespace
{

const bool N = false, Y = true;

TEST(Ownership, DecisionTable)
{
	// Times that would ask for a conversion where they counted: rows that
	// must not look at them carry these.
	const time_t early = 100, late = 200;
	struct Case {
		const char *name;
		ownership_facts_t facts;
		bool convert, clean;
		conf_t conf;
	} cases[] = {
	    {"nothing on either side", {N, N, N, early, late, N}, N, N, CONF_GUEST},
	    {"guest only", {N, N, Y, late, early, N}, Y, N, CONF_GUEST},
	    {"guest only, wrapped not looked at", {N, Y, Y, late, early, N}, Y, N, CONF_GUEST},
	    {"host's own only", {Y, N, N, early, late, N}, N, N, CONF_HOST},
	    {"host's own and guest", {Y, N, Y, early, late, N}, N, N, CONF_BOTH},
	    {"wrapper, guest gone", {Y, Y, N, early, late, N}, N, Y, CONF_GUEST},
	    {"wrapper changed after guest", {Y, Y, Y, late, early, N}, N, N, CONF_GUEST},
	    {"wrapper and guest in one second", {Y, Y, Y, early, early, N}, N, N, CONF_GUEST},
	    {"guest one second after wrapper", {Y, Y, Y, early, early + 1, N}, Y, N, CONF_GUEST},
	    {"guest changed after wrapper", {Y, Y, Y, early, late, N}, Y, N, CONF_GUEST},
	    {"times before the epoch compare signed", {Y, Y, Y, -5, -4, N}, Y, N, CONF_GUEST},
	    // The host's own elsewhere: its own, whatever the converter's
	    // directory holds.
	    {"own elsewhere only", {N, N, N, early, late, Y}, N, N, CONF_HOST},
	    {"own elsewhere, guest", {N, N, Y, late, early, Y}, N, N, CONF_BOTH},
	    {"own elsewhere, stale wrapper", {Y, Y, Y, early, late, Y}, N, N, CONF_BOTH},
	    {"own elsewhere, wrapper of a gone guest", {Y, Y, N, early, late, Y}, N, N, CONF_HOST},
	};
	for (const Case &c : cases) {
		ownership_t got = decide_ownership(c.facts);
		EXPECT_EQ(got.needs_conversion, c.convert) << c.name;
		EXPECT_EQ(got.needs_cleaning, c.clean) << c.name;
		EXPECT_EQ(got.conf, c.conf) << c.name;
		EXPECT_EQ(got.guest_defined, c.facts.guest_exists) << c.name;
	}
}

TEST(Ownership, TimesAreReadOnlyForAWrapperWithAGuestDefinition)
{
	for (int bits = 0; bits < 8; bits++) {
		ownership_facts_t facts = {
		    (bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0, 0, 0, N};
		EXPECT_EQ(ownership_needs_times(facts), bits == 7) << "facts " << bits;
		facts.own_elsewhere = true;
		EXPECT_FALSE(ownership_needs_times(facts)) << "facts " << bits << ", own elsewhere";
	}
}

// Refused: a service that the host has a definition of its own of, in any
// system, while the guest has none in any; warned about: one that the
// guest defines too, in the same system or another. An Upstart-only
// request looks at the Upstart definition alone.
TEST(Ownership, Verdicts)
{
	const verdict_t act = VERDICT_ACT, warn = VERDICT_WARN, refuse = VERDICT_REFUSE;
	const ownership_t none = {N, N, CONF_GUEST, N, N}, guest = {Y, N, CONF_GUEST, Y, N},
	                  own = {N, N, CONF_HOST, N, N}, both = {N, N, CONF_BOTH, Y, N},
	                  gone = {N, Y, CONF_GUEST, N, Y};
	struct Case {
		const char *name;
		ownership_t upstart, sysv, systemd;
		verdict_t every_system, upstart_only;
	} cases[] = {
	    {"nothing anywhere", none, none, none, act, act},
	    {"the guest's alone", guest, guest, guest, act, act},
	    {"wrappers of a gone guest", gone, gone, gone, act, act},
	    {"Upstart and SysV of the host's own", own, own, none, refuse, refuse},
	    {"SysV of the host's own alone", none, own, none, refuse, act},
	    {"a unit of the host's own alone", none, none, own, refuse, act},
	    {"a unit of the host's own, wrappers of a gone guest", gone, gone, own, refuse, act},
	    {"Upstart job of the host's own alone", own, none, none, refuse, refuse},
	    {"host's own Upstart job, guest's SysV script", own, guest, none, warn, refuse},
	    {"host's own unit, guest's SysV script", none, guest, own, warn, act},
	    {"Upstart job on both sides", both, none, none, warn, warn},
	    {"SysV script on both sides", none, both, none, warn, act},
	    {"unit on both sides", none, none, both, warn, act},
	    {"host's own SysV script, unit on both sides", none, own, both, warn, act},
	};
	for (const Case &c : cases) {
		const ownership_t owned[INIT_SYSTEM_COUNT] = {c.upstart, c.sysv, c.systemd};
		EXPECT_EQ(judge_service(owned, false), c.every_system) << c.name;
		EXPECT_EQ(judge_service(owned, true), c.upstart_only) << c.name << ", upstart only";
	}
}

} // namespace
