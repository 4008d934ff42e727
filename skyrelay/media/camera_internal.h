// Pieces of the camera module shared by its own files.
#pragma once

#include "media/camera.h"

// Sets camera 0's video and still formats to their defaults.
void camera_set_defaults(camera_device_t *cam);
// Registers camera 0 (with its defaults) and the flow camera and starts
// the manager thread; the result of the thread's creation.
int camera_mgr_init_cameras(void);
// Starts the manager thread once.
int camera_mgr_start(void);
// Registers the camera setting commands and the settings-query hook.
int camera_cmd_register(void);
// The flow camera object returned for id 1.
void camera_flow_set(camera_device_t *cam);
