// What the rooms of the bridge share inside one front end's process: the
// image it serves, found once at the start, and the fixed places of the
// host's side.
#pragma once

#include "frontend_layout.h"
#include "upstart_helpers.h"
#include "upstart_text.h"
#include "wrap_marker.h"

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
#include <sys/wait.h>

enum { PATH_BUF_SIZE = BRIDGE_PATH_SIZE };

inline constexpr char conf_file[] = "/etc/korvane-guest.conf";
inline constexpr char wrap_marker[] = WRAP_MARKER;
inline constexpr char integration_dir[] = FRONTEND_INTEGRATION_DIR;
inline constexpr char log_file_name[] = FRONTEND_LOG_NAME;

// The guest image root as an absolute host path ending in one slash.
extern char path_prefix[PATH_BUF_SIZE];
extern size_t path_prefix_len;

// Maps the whole file, privately and writable, one byte longer than the
// file so that the text always ends in a zero byte; ends the process when
// it cannot.
void map_file_as_string(const char *path, char **text, int *mapped_len, struct stat *st);

// The host's tool takes over the request, with the caller's identity, in
// the host's environment and with argv as the front end received it.
[[noreturn]] void forward_upstart_request(req_t kind, char **argv);

// Runs the converter converter_name of the integration directory for the
// service, and waits for it.
void convert_service(const char *converter_name, const char *service_name);

// waitpid that a signal does not cut short.
inline pid_t
wait_for(pid_t pid, int *status)
{
	pid_t r;
	while ((r = waitpid(pid, status, 0)) == -1 && errno == EINTR)
		;
	return r;
}
