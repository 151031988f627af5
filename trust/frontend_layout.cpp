#include "frontend_layout.h"

const char *const frontend_names[FRONTEND_COUNT] = {"invoke-rc.d", "update-rc.d", "service"};

const char *const definition_program_names[DEFINITION_PROGRAM_COUNT] = {
    "guest-service-converter", "upstart-service-converter", "systemd-service-converter",
    "guest-service-cleaner",   "upstart-service-cleaner",   "systemd-service-cleaner",
};
