#include "ownership.h"

bool
ownership_needs_times(const ownership_facts_t &facts)
{
	return facts.host_exists && facts.wrapped && facts.guest_exists;
}

ownership_t
decide_ownership(const ownership_facts_t &facts)
{
	if (!facts.host_exists)
		return {facts.guest_exists, false, CONF_GUEST};
	if (!facts.wrapped)
		return {false, false, facts.guest_exists ? CONF_BOTH : CONF_HOST};
	if (!facts.guest_exists)
		return {false, true, CONF_GUEST};
	// The wrapper is current unless the guest's definition changed after
	// the wrapper was last written or touched: its status-change time,
	// which a touch that sets its times back moves on too.
	return {facts.host_ctime < facts.guest_mtime, false, CONF_GUEST};
}

verdict_t
judge_service(conf_t upstart, conf_t sysv, bool upstart_only)
{
	if (upstart == CONF_HOST && (upstart_only || sysv == CONF_HOST))
		return VERDICT_REFUSE;
	if (upstart == CONF_BOTH || (!upstart_only && sysv == CONF_BOTH))
		return VERDICT_WARN;
	return VERDICT_ACT;
}
