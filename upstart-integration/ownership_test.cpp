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
	    {"nothing on either side", {N, N, N, early, late}, N, N, CONF_GUEST},
	    {"guest only", {N, N, Y, late, early}, Y, N, CONF_GUEST},
	    {"guest only, wrapped not looked at", {N, Y, Y, late, early}, Y, N, CONF_GUEST},
	    {"host's own only", {Y, N, N, early, late}, N, N, CONF_HOST},
	    {"host's own and guest", {Y, N, Y, early, late}, N, N, CONF_BOTH},
	    {"wrapper, guest gone", {Y, Y, N, early, late}, N, Y, CONF_GUEST},
	    {"wrapper changed after guest", {Y, Y, Y, late, early}, N, N, CONF_GUEST},
	    {"wrapper and guest in one second", {Y, Y, Y, early, early}, N, N, CONF_GUEST},
	    {"guest one second after wrapper", {Y, Y, Y, early, early + 1}, Y, N, CONF_GUEST},
	    {"guest changed after wrapper", {Y, Y, Y, early, late}, Y, N, CONF_GUEST},
	    {"times before the epoch compare signed", {Y, Y, Y, -5, -4}, Y, N, CONF_GUEST},
	};
	for (const Case &c : cases) {
		ownership_t got = decide_ownership(c.facts);
		EXPECT_EQ(got.needs_conversion, c.convert) << c.name;
		EXPECT_EQ(got.needs_cleaning, c.clean) << c.name;
		EXPECT_EQ(got.conf, c.conf) << c.name;
	}
}

TEST(Ownership, TimesAreReadOnlyForAWrapperWithAGuestDefinition)
{
	for (int bits = 0; bits < 8; bits++) {
		ownership_facts_t facts = {(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0, 0, 0};
		EXPECT_EQ(ownership_needs_times(facts), bits == 7) << "facts " << bits;
	}
}

// Refused: a service of the host alone; warned about: one on both sides.
// An Upstart-only request looks at the Upstart definition alone.
TEST(Ownership, Verdicts)
{
	const verdict_t act = VERDICT_ACT, warn = VERDICT_WARN, refuse = VERDICT_REFUSE;
	const conf_t confs[] = {CONF_HOST, CONF_BOTH, CONF_GUEST};
	// By Upstart (rows) and SysV (columns), in the order of confs.
	const verdict_t every_system[3][3] = {
	    {refuse, warn, act},
	    {warn, warn, warn},
	    {act, warn, act},
	};
	const verdict_t upstart_only[3] = {refuse, warn, act};
	for (int u = 0; u < 3; u++)
		for (int s = 0; s < 3; s++) {
			EXPECT_EQ(judge_service(confs[u], confs[s], false), every_system[u][s])
			    << "upstart " << confs[u] << ", sysv " << confs[s];
			EXPECT_EQ(judge_service(confs[u], confs[s], true), upstart_only[u])
			    << "upstart only: upstart " << confs[u] << ", sysv " << confs[s];
		}
}

} // namespace
