// Status light: a three-channel light on the vision module's serial line.
// Every 0.5 s a 32-bit status word is recomputed from the link, RC, mode,
// sensor and power states; its highest set bit picks a pattern (off,
// steady, blinking or two alternating channels). Frames are
// `03 c1 c2 c3 06 00 00 00 00 00`, a lit channel 255, and a frame is sent
// only when it differs from the last one sent.
#pragma once

#include <cstdint>

constexpr float STATUS_LIGHT_EVAL_S = 0.5f;

void status_light_update(float dt);
// From the ground link: value 1 applies pattern 0 on the next pass without
// an evaluation, any other value pattern 1.
void status_light_request(int value);
void status_light_set_pattern(int pattern);

uint32_t status_light_word();
int status_light_selected();  // -1 before the first selection
int status_light_pattern();   // the blinking pattern being driven, 0 for none
