// The service request bridge: what the front ends of invoke-rc.d,
// update-rc.d and service share. A front end hands its request to
// process_upstart_request, which either runs the guest's own tool through
// the translator wrapper or keeps the host's init definitions in step with
// the guest's and hands the request on to the host's tool.
#pragma once

#include "ownership.h"

#include <cstddef>
#include <sys/stat.h>

// The kind of a request; also the index into host_tool_paths.
enum req_t {
	REQ_INITCTL = 0,
	REQ_INVOKE_RC_D = 1,
	REQ_UPDATE_RC_D = 2,
	REQ_SERVICE = 3,
	REQ_SYSTEMCTL = 4,
};

extern const char *const host_tool_paths[5];

// The guest image root as an absolute host path ending in one slash.
extern char path_prefix[4096];
extern size_t path_prefix_len;

int process_upstart_request(req_t kind, int argc, char **argv);
[[noreturn]] void forward_upstart_request(req_t kind, char **argv);

void find_out_path_prefix();
void map_file_as_string(const char *path, char **text, int *mapped_len, struct stat *st);
bool autoforwarding_enabled();

void exec_guest_executable(const char *host_path, char **guest_argv);
int invoke_guest_update_rc_d(int argc, char **argv);

void service_requires_conversion(const char *job_prefix, const char *job_name,
                                 const char *job_suffix, bool *needs_conversion,
                                 bool *needs_cleaning, conf_t *conf);
void upstart_service_requires_conversion(const char *job_name, bool *needs_conversion,
                                         bool *needs_cleaning, conf_t *conf);
void sysv_service_requires_conversion(const char *job_name, bool *needs_conversion,
                                      bool *needs_cleaning, conf_t *conf);
void systemd_service_requires_conversion(const char *job_name, bool *needs_conversion,
                                         bool *needs_cleaning, conf_t *conf);

void convert_service(const char *converter_name, const char *service_name);
[[noreturn]] void remove_sysv_service(const char *service_name);
[[noreturn]] void remove_upstart_job(const char *service_name);
[[noreturn]] void remove_systemd_job(const char *service_name);
