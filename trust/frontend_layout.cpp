/*
 * The three front ends' tool names, one per FRONTEND_COUNT slot.
 */
#include "frontend_layout.h"

const char *const frontend_names[FRONTEND_COUNT] = {"invoke-rc.d", "update-rc.d", "service"};
