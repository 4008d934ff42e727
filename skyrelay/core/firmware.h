// Firmware update: command 71 stops the flight software before the app
// sends an image (upload 0), then runs the platform's installer
// "/etc/ota.sh <version> <checksum>" at raised priority and reboots when it
// succeeds (upload 1). The version and checksum reach the script as two
// plain arguments, never through a shell.
#pragma once

#include "core/cmd_server.h"

#define FIRMWARE_SCRIPT "/etc/ota.sh"

// Runs the installer and waits for it. 0 only when it ran and exited with
// status 0 (the file systems and the flash partition are then flushed).
int firmware_update(const char *version, const char *checksum);

// Command 71 (registered with the system commands).
int firmware_upload_cmd_handler(cmd_request_t *request);
