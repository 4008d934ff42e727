// "action take photos": command 11 {"num": 1..15, "delay": s} takes a burst
// of 3264 x 2448 still photos of camera 0 after an LED countdown, each a
// JPEG with EXIF make "QUORVANIX", model "VX210" and the local date-time,
// saved under the catalogue's name with its 320 x 240 thumbnail in
// "/mnt/photo/thumb/", both listed at once. The video stream stops for the
// burst and always starts again, also after a failure. The command runs on
// the command thread and answers the request's result: 0 only when every
// photo was saved, -1 for a refusal (number outside 1..15, no card or under
// 10 MiB free) or any failure.
#pragma once

// Registers the action and command 11 (start-up, main thread).
int action_take_photos_register(void);
