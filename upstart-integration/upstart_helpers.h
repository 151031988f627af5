// The service request bridge: what the front ends of invoke-rc.d,
// update-rc.d and service share. A front end hands its request to
// process_upstart_request, which either runs the guest's own tool through
// the translator wrapper or keeps the host's init definitions in step with
// the guest's and hands the request on to the host's tool.
#pragma once

// The kind of a request: the front end it comes from.
enum req_t {
	REQ_INITCTL = 0,
	REQ_INVOKE_RC_D = 1,
	REQ_UPDATE_RC_D = 2,
	REQ_SERVICE = 3,
	REQ_SYSTEMCTL = 4,
};

int process_upstart_request(req_t kind, int argc, char **argv);
