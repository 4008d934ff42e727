// "action recorder": records camera 0 into MP4 files on the card through
// libclipwriter while the live view runs (commands 4 and 5).
//
// A recording starts only on a mounted card with at least 10 MiB free. Its
// files are named by the catalogue, switched every 900 s by the library,
// and each is listed as soon as it is finished; every file gets a 320 x 240
// thumbnail of its first frame in "/mnt/video/thumb/" (listed at once). A
// stop (command 5, a card removal, low space, the stop signals) closes the
// last file completely and flushes the card, and never waits on a stalled
// camera.
#pragma once

// Registers the action and commands 4 and 5 (start-up, main thread).
int action_recorder_register(void);
