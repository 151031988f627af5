#include "delegated_road.h"

#include "ownership.h"

#include <cstdio>
#include <cstring>
#include <err.h>

enum {
	PATH_BUF_SIZE = BRIDGE_PATH_SIZE,
	// Room for the longest systemd unit base name a request may give.
	UNIT_BASE_SIZE = 1024,
};

// Static, as the front end's other path buffers: a caller may have
// started it with a stack of a few KiB.
static char host_job_path[PATH_BUF_SIZE];
static char guest_job_path[PATH_BUF_SIZE];

// Gathers the facts about the service's definition of one init system, the
// host's in the system's directory and the guest's beneath the image root,
// and takes the ownership decision on them.
static ownership_t
definition_ownership(const road_ops_t &ops, const init_system &sys, const char *image_root,
                     const char *job_name)
{
	// The unit of service hwclock.sh is hwclock.service.
	if (sys.rule == UNIT_BASE_NAME && strcspn(job_name, ".") >= UNIT_BASE_SIZE)
		errx(1, "The %s unit base name of service %s does not fit in %d bytes", sys.name,
		     job_name, UNIT_BASE_SIZE);
	static char file[PATH_BUF_SIZE];
	bool made = definition_file_name(sys, job_name, file, sizeof file);
	// A name that makes no unit name has no unit here, nor can the
	// converter make one for it.
	if (!made && sys.rule == UNIT_BASE_NAME)
		return {false, false, CONF_GUEST};
	if (!made || !join_path(host_job_path, sys.dir, "/", file))
		errx(1, "The host job path %s/%s%s does not fit in %d bytes", sys.dir,
		     made ? file : job_name, made ? "" : sys.suffix, PATH_BUF_SIZE);

	ownership_facts_t facts = {};
	facts.host_exists = ops.exists(host_job_path);
	if (!join_path(guest_job_path, image_root, host_job_path))
		errx(1, "The guest job path %s%s does not fit in %d bytes", image_root,
		     host_job_path, PATH_BUF_SIZE);
	facts.guest_exists = ops.exists(guest_job_path);
	if (facts.host_exists)
		facts.wrapped = ops.read_host_definition(host_job_path, &facts.host_ctime);
	if (ownership_needs_times(facts))
		facts.guest_mtime = ops.modification_time(guest_job_path);
	return decide_ownership(facts);
}

road_end_t
follow_delegated_road(const road_ops_t &ops, const road_rule_t &rule, const char *image_root,
                      int argc, char **argv)
{
	if (rule.guest_tool_first)
		ops.run_guest_tool(argc, argv);

	const char *name = find_service_name(argc, argv, *rule.verbs, rule.name_offset);
	// A request that names no single file is not one for a service
	// definition: the host's tool gets it untouched.
	if (name == NULL || !is_service_file_name(name)) {
		ops.forward(argv);
		return ROAD_FORWARDED;
	}

	ops.raise_identity();
	ownership_t owned[INIT_SYSTEM_COUNT];
	for (int i = 0; i < INIT_SYSTEM_COUNT; i++)
		owned[i] = definition_ownership(ops, init_systems[i], image_root, name);

	switch (judge_service(owned[INIT_UPSTART].conf, owned[INIT_SYSV].conf, rule.upstart_only)) {
	case VERDICT_REFUSE:
		ops.refuse(name);
		return ROAD_REFUSED;
	case VERDICT_WARN:
		ops.warn_both_sides(name);
		break;
	case VERDICT_ACT:
		break;
	}
	for (init_system_id id : init_systems_acting_order) {
		// A request of an Upstart-only kind leaves the SysV scripts alone.
		if (rule.upstart_only && id == INIT_SYSV)
			continue;
		if (owned[id].needs_conversion)
			ops.convert(init_systems[id], name);
		if (owned[id].needs_cleaning) {
			ops.clean(init_systems[id], name);
			return ROAD_CLEANED;
		}
	}
	ops.restore_identity();

	if (rule.guest_tool_first)
		return ROAD_GUEST_TOOL_ANSWERED;
	ops.forward(argv);
	return ROAD_FORWARDED;
}
