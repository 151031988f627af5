// Starting the host-side programs of a request: the converters and
// cleaners of the integration directory, and the host's systemctl that
// stops a unit. Each runs as a child that the request waits for, its output
// appended to the converters log; for a caller raised to root, in root's
// own clean state and only from a place that is root's alone.
#pragma once

#include "init_systems.h"

// Ends the request unless the front end's own executable and every
// directory from "/" down to the integration directory are root's alone:
// someone else could otherwise choose the programs that run as root.
void check_trusted_layout();

// Runs the converter or cleaner at program_path, started as program_name,
// for the service. failure, when not null, is said on the front end's
// standard error if the program could not be started.
void run_definition_program(const char *program_path, const char *program_name,
                            const char *service_name, const char *failure);

// Runs the system's cleaner for the service.
void remove_definition(const init_system &sys, const char *service_name);

// Stops the service's unit that the host's systemd runs for the guest,
// when the host runs systemd.
void stop_host_unit(const init_system &sys, const char *service_name);
