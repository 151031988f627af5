// Where a front end finds what it runs as root, inside an image: the one
// description that the front end and the administrator's check both use,
// so that the check looks at exactly what the front end trusts.
#pragma once

// Below the image root: the front ends' own directory, and their log.
#define FRONTEND_INTEGRATION_DIR ".korvane/upstart-integration/"
#define FRONTEND_LOG_NAME "upstart-converters.log"

// The front ends, by the names of the tools they stand for. The converters
// and cleaners beside them, which a front end runs as root for a caller
// who is not root after it has found each one root's alone, are named in
// the table of init systems (init-systems/).
enum { FRONTEND_COUNT = 3 };
extern const char *const frontend_names[FRONTEND_COUNT];
