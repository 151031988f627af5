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

// Whether the host has a definition of its own at dir/file: one there
// that does not hold the wrap marker.
static bool
host_own_at(const road_ops_t &ops, const char *dir, size_t dir_len, const char *file)
{
	static char dir_text[PATH_BUF_SIZE];
	static char path[PATH_BUF_SIZE];
	if (dir_len >= sizeof dir_text)
		return false;
	memcpy(dir_text, dir, dir_len);
	dir_text[dir_len] = '\0';
	// A name too long for a path names no file there.
	if (!join_path(path, dir_text, "/", file) || !ops.exists(path))
		return false;
	time_t unused;
	return !ops.read_host_definition(path, &unused);
}

// Whether one of the colon-separated directories dirs holds a definition
// of the host's own named file.
static bool
host_own_in(const road_ops_t &ops, const char *dirs, const char *file)
{
	for (const char *d = dirs; *d != '\0';) {
		size_t len = strcspn(d, ":");
		if (len > 0 && host_own_at(ops, d, len, file))
			return true;
		d += len + (d[len] == ':');
	}
	return false;
}

// Whether the host's init system has a definition of the service's file
// of its own in one of its further directories, or, for an instance's
// unit, a template of its own in any of its directories.
static bool
host_own_elsewhere(const road_ops_t &ops, const init_system &sys, const char *file,
                   const char *job_name)
{
	if (host_own_in(ops, sys.own_dirs, file))
		return true;
	char base[UNIT_BASE_SIZE], tmpl[UNIT_BASE_SIZE];
	static char tmpl_file[PATH_BUF_SIZE];
	return sys.rule == UNIT_BASE_NAME && unit_base_name(job_name, base, sizeof base) &&
	       unit_template_name(base, tmpl, sizeof tmpl) &&
	       join_path(tmpl_file, tmpl, sys.suffix) &&
	       (host_own_at(ops, sys.dir, strlen(sys.dir), tmpl_file) ||
	        host_own_in(ops, sys.own_dirs, tmpl_file));
}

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
		return {false, false, CONF_GUEST, false, false};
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
	facts.own_elsewhere = host_own_elsewhere(ops, sys, file, job_name);
	if (ownership_needs_times(facts))
		facts.guest_mtime = ops.modification_time(guest_job_path);
	return decide_ownership(facts);
}

// Whether the request is a stop that leaves a native unit to the guest's
// own systemd tools (the option of the rule, as a package's maintainer
// scripts pass it): those never reach the host, so the unit that the host
// runs for the guest would go on running.
static bool
asks_native_stop_skipped(const road_rule_t &rule, int argc, char **argv, const char *name)
{
	if (rule.skip_native_option == NULL)
		return false;
	bool skipped = false, stop = false;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], rule.skip_native_option) == 0)
			skipped = true;
		// The verb stands beside the name, where the rule puts it.
		if (argv[i] == name && i - rule.name_offset >= 1 && i - rule.name_offset < argc)
			stop = strcmp(argv[i - rule.name_offset], "stop") == 0;
	}
	return skipped && stop;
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

	switch (judge_service(owned, rule.upstart_only)) {
	case VERDICT_REFUSE:
		ops.refuse(name);
		return ROAD_REFUSED;
	case VERDICT_WARN:
		ops.warn_both_sides(name);
		break;
	case VERDICT_ACT:
		break;
	}
	// Every program that is due runs, each waited for: a package's purge
	// removes all of a service's guest definitions at once, and its host
	// definitions must all go with the request that follows.
	for (init_system_id id : init_systems_acting_order) {
		// A request of an Upstart-only kind leaves the SysV scripts alone.
		if (rule.upstart_only && id == INIT_SYSV)
			continue;
		if (owned[id].needs_conversion)
			ops.convert(init_systems[id], name);
		if (owned[id].needs_cleaning)
			ops.clean(init_systems[id], name);
	}
	if (asks_native_stop_skipped(rule, argc, argv, name) && owned[INIT_SYSTEMD].host_wrapper &&
	    !owned[INIT_SYSTEMD].needs_cleaning)
		ops.stop_unit(init_systems[INIT_SYSTEMD], name);
	ops.restore_identity();

	if (rule.guest_tool_first)
		return ROAD_GUEST_TOOL_ANSWERED;
	ops.forward(argv);
	return ROAD_FORWARDED;
}
