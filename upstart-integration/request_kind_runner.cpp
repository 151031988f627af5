// A front end for the request kinds that the shared code handles but no
// installed front end passes: started under a name that holds "initctl" it
// handles an initctl request, otherwise a systemctl request.
#include "upstart_helpers.h"

#include <cstring>

int
main(int argc, char **argv)
{
	req_t kind = argc > 0 && strstr(argv[0], "initctl") ? REQ_INITCTL : REQ_SYSTEMCTL;
	return process_upstart_request(kind, argc, argv);
}
