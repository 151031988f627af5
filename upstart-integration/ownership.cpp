#include "ownership.h"

bool
ownership_needs_times(const ownership_facts_t &facts)
{
	return facts.host_exists && facts.wrapped && facts.guest_exists && !facts.own_elsewhere;
}

ownership_t
decide_ownership(const ownership_facts_t &facts)
{
	bool guest = facts.guest_exists;
	if (facts.own_elsewhere || (facts.host_exists && !facts.wrapped))
		return {false, false, guest ? CONF_BOTH : CONF_HOST, guest, false};
	if (!facts.host_exists)
		return {guest, false, CONF_GUEST, guest, false};
	if (!guest)
		return {false, true, CONF_GUEST, guest, true};
	// The wrapper is current unless the guest's definition changed after
	// the wrapper was last written or touched: its status-change time,
	// which a touch that sets its times back moves on too.
	return {facts.host_ctime < facts.guest_mtime, false, CONF_GUEST, guest, true};
}

verdict_t
judge_service(const ownership_t owned[INIT_SYSTEM_COUNT], bool upstart_only)
{
	bool host_own = false, guest_defined = false;
	for (int i = 0; i < INIT_SYSTEM_COUNT; i++) {
		if (upstart_only && i != INIT_UPSTART)
			continue;
		host_own = host_own || owned[i].conf != CONF_GUEST;
		guest_defined = guest_defined || owned[i].guest_defined;
	}
	if (!host_own)
		return VERDICT_ACT;
	return guest_defined ? VERDICT_WARN : VERDICT_REFUSE;
}
