// Who owns a service definition: the decision the bridge takes for one
// init system from the facts it gathers about the host's and the guest's
// definition of a service. A pure function, so that every row of its table
// can be tried without a file system or privilege.
#pragma once

#include "init_systems.h"

#include <ctime>

// Where a job definition lives.
enum conf_t {
	CONF_HOST = -1, // the host's own, and the guest has none
	CONF_BOTH = 0,  // the host's own, and the guest has one too
	CONF_GUEST = 1, // none of the host's own (nothing, or a wrapper made for the guest)
};

// What the checks found. A host definition counts as made for the guest
// (wrapped) exactly when it holds the wrap marker; the two times are read
// only where the decision needs them. own_elsewhere: the host's init
// system has a definition of that name of the host's own in one of its
// further directories (init_systems.def), or a template of its own for an
// instance name.
struct ownership_facts_t {
	bool host_exists, wrapped, guest_exists;
	time_t host_ctime, guest_mtime;
	bool own_elsewhere;
};

struct ownership_t {
	bool needs_conversion, needs_cleaning;
	conf_t conf;
	bool guest_defined; // the guest has a definition in this system
	bool host_wrapper;  // the host's definition is one made for the guest
};

// Whether the host's copy made for the guest must be made or made again
// (conversion) or removed (cleaning), and where the definition lives.
// Wrapped and the times count only where the host definition exists, and
// the times only for a wrapper with a guest definition. A definition of
// the host's own elsewhere makes the service the host's in this system,
// whatever the host directory that the converter writes holds: a wrapper
// there is neither made again nor removed.
ownership_t decide_ownership(const ownership_facts_t &facts);

// Whether the decision reads the two times: a wrapper whose guest
// definition is there.
bool ownership_needs_times(const ownership_facts_t &facts);

// What the request may do with a service, from where its definitions live
// in the init systems that the request looks at (every one, or Upstart
// alone for an Upstart-only kind): a service that the host has a
// definition of its own of while the guest has none in any of them is
// the host's alone and not the guest's to act on (refuse); one that the
// host has its own of and the guest defines too is acted on, with a
// warning.
enum verdict_t { VERDICT_ACT, VERDICT_WARN, VERDICT_REFUSE };
verdict_t judge_service(const ownership_t owned[INIT_SYSTEM_COUNT], bool upstart_only);
