// Pieces of the camera module shared by its own files.
#pragma once

#include "media/camera.h"

// Sets camera 0's video and still formats to their defaults.
void camera_set_defaults(camera_device_t *cam);
// Starts the manager thread once.
int camera_mgr_start(void);
// Registers the camera setting commands and the settings-query hook.
int camera_cmd_register(void);
// The flow camera object returned for id 1.
void camera_flow_set(camera_device_t *cam);
