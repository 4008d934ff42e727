// "action image algorithm": a per-frame analysis loop on camera 0 for a
// rectangle chosen in the app (command 74 starts it or changes the
// rectangle, 75 stops it; neither is answered). After at least 501 ms of
// frame time since its last report it sends every client
//     { "REPORT": 2, "PARAM": { "RESULT": 0, "X0": .., "Y0": .., "X1": .., "Y1": .. } }
// (about every 16th frame at 30 frames/s). The analysis step itself is
// empty: result 0 and the rectangle as given. A stop never waits for the
// camera: the thread waits for frames with a time limit.
#pragma once

#include <stdint.h>

// Registers the action and commands 74 and 75 (start-up, main thread).
int action_image_algorithm_register(void);

// The pacing rule: true when a frame at `t_ms` is due for a report, and
// then it becomes the last report time. The first frame (*last < 0) only
// sets the time; a frame at or before the last report never reports.
bool image_algorithm_report_due(int64_t *last_ms, int64_t t_ms);
