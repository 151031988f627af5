// Who owns a service definition: the decision the bridge takes for one
// init system from the facts it gathers about the host's and the guest's
// definition of a service. A pure function, so that every row of its table
// can be tried without a file system or privilege.
#pragma once

#include <ctime>

// Where a job definition lives.
enum conf_t {
	CONF_HOST = -1, // the host's own, and the guest has none
	CONF_BOTH = 0,  // the host's own, and the guest has one too
	CONF_GUEST = 1, // none of the host's own (nothing, or a wrapper made for the guest)
};

// What the checks found. A host definition counts as made for the guest
// (wrapped) exactly when it holds the wrap marker; the two times are read
// only where the decision needs them.
struct ownership_facts_t {
	bool host_exists, wrapped, guest_exists;
	time_t host_ctime, guest_mtime;
};

struct ownership_t {
	bool needs_conversion, needs_cleaning;
	conf_t conf;
};

// Whether the host's copy made for the guest must be made or made again
// (conversion) or removed (cleaning), and where the definition lives.
// Wrapped and the times count only where the host definition exists, and
// the times only for a wrapper with a guest definition.
ownership_t decide_ownership(const ownership_facts_t &facts);

// Whether the decision reads the two times: a wrapper whose guest
// definition is there.
bool ownership_needs_times(const ownership_facts_t &facts);

// What the request may do with a service, from where its Upstart and SysV
// definitions live: a service of the host alone is not the guest's to act
// on (refuse); one on both sides is acted on, with a warning. A request of
// an Upstart-only kind looks at the Upstart definition alone.
enum verdict_t { VERDICT_ACT, VERDICT_WARN, VERDICT_REFUSE };
verdict_t judge_service(conf_t upstart, conf_t sysv, bool upstart_only);
