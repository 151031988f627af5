// svcbridge-service: answers the guest's service. Installed in the integration
// directory of the image it serves, it must be started under a name that
// holds "service".
#include "check.h"
#include "upstart_helpers.h"

#include <cstring>

int
main(int argc, char **argv)
{
	check(0 < argc);
	// A failed check prints its text as written here, spaces and all.
	// clang-format off
	check(strstr( argv[0], "service"));
	// clang-format on
	return process_upstart_request(REQ_SERVICE, argc, argv);
}
