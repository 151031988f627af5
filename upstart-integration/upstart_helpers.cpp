// The entry of every request: where the image is, what its configuration
// says, and which of the two roads the request takes; and the end of the
// delegated road, where the host's tool takes the request over.
#include "upstart_helpers.h"

#include "bridge.h"
#include "check.h"
#include "clean_state.h"
#include "definition_programs.h"
#include "own_image_root.h"
#include "privilege.h"
#include "request_kinds.h"

#include <climits>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

char path_prefix[PATH_BUF_SIZE];
size_t path_prefix_len;

static char program_path[PATH_BUF_SIZE]; // the converter about to run

// The image root is where the running executable lies: in the integration
// directory .korvane/upstart-integration/ right below it.
static void
find_out_path_prefix()
{
	read_own_location(path_prefix, sizeof path_prefix);
	path_prefix_len = image_root_length(path_prefix, integration_dir);
	if (path_prefix_len != 0) {
		path_prefix[path_prefix_len] = '\0';
		return;
	}

	// Elsewhere: a front end out of place fails the check that names the
	// part of its location that is wrong. A failed check prints its text as
	// written here, spaces and all.
	// clang-format off
	char *last_slash = strrchr(path_prefix, '/');
	check(NULL != last_slash);
	*last_slash = '\0';

	last_slash = strrchr(path_prefix, '/');
	check(NULL != last_slash);
	check(0 == strcmp( last_slash, "/upstart-integration"));
	*last_slash = '\0';

	last_slash = strrchr(path_prefix, '/');
	check(NULL != last_slash);
	check(0 == strcmp( last_slash, "/.korvane"));
	// clang-format on
	check(!"a location that the finder refused passed every check");
}

void
map_file_as_string(const char *path, char **text, int *mapped_len, struct stat *st)
{
	int fd = open(path, O_RDONLY);
	if (fd == -1)
		err(1, "Failed to open file %s", path);
	// The status of the file that was opened, not of whatever the name
	// points to by now: the mapping is sized from it.
	if (fstat(fd, st) == -1)
		err(1, "Failed to stat file %s", path);
	if (st->st_size >= INT_MAX) {
		close(fd);
		errno = EFBIG;
		err(1, "Failed to map guest image configuration file");
	}

	// The reservation covers the terminator also when the file ends at a
	// page boundary, where the file mapping would leave no byte for it.
	size_t len = (size_t)st->st_size + 1;
	char *map = static_cast<char *>(
	    mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (map == MAP_FAILED) {
		close(fd);
		err(1, "Failed to map guest image configuration file");
	}
	if (st->st_size > 0 && mmap(map, (size_t)st->st_size, PROT_READ | PROT_WRITE,
	                            MAP_PRIVATE | MAP_FIXED, fd, 0) != map) {
		munmap(map, len);
		close(fd);
		err(1, "Failed to map guest image configuration file");
	}
	map[st->st_size] = '\0';
	close(fd);

	*text = map;
	*mapped_len = (int)len;
}

static bool
autoforwarding_enabled()
{
	char *text;
	int len;
	struct stat st;
	bool on;
	map_file_as_string(conf_file, &text, &len, &st);
	// No call failed here, so there is no system error text to give: the
	// reason is said instead.
	if (!read_delegation_switch(text, st.st_size, &on))
		errx(1,
		     "Failed to verify whether autoforwarding of Upstart services is enabled: "
		     "%s has no %s before its end or a zero byte",
		     conf_file, delegation_key);
	munmap(text, (size_t)len);
	return on;
}

void
convert_service(const char *converter_name, const char *service_name)
{
	// A failed check prints its text as written here, spaces and all.
	// clang-format off
	check(4096 >= path_prefix_len + strlen( integration_dir) + strlen( converter_name) + 1);
	bool joined = join_path(program_path, path_prefix, integration_dir, converter_name);
	check(4096 >= path_prefix_len + strlen( log_file_name) + 1);
	// clang-format on
	// The first check above bounds the program's path: it was joined whole.
	check(joined);
	run_definition_program(program_path, converter_name, service_name, NULL);
}

int
process_upstart_request(req_t kind, int argc, char **argv)
{
	const request_kind_t *row = find_request_kind(kind);
	check(row != NULL);
	export_environment();
	find_out_path_prefix();
	if (autoforwarding_enabled())
		return delegate_request(kind, argc, argv);
	// A kind without a guest tool of its own is only ever delegated.
	bool has_guest_tool = row->guest.executable != NULL;
	check(has_guest_tool);
	return run_guest_tool(row->guest, argc, argv);
}

void
forward_upstart_request(req_t kind, char **argv)
{
	drop_privilege();
	use_host_environment();
	execv(find_request_kind(kind)->host_tool, argv);
	err(1, "Failed to forward Upstart request");
}
