// Vision module messages (int_dev0 on serial port 1): a line to follow
// (type 1), the floor's grid of tags (type 2: absolute position and
// heading, smoothed and written into the local sample), coloured targets
// (type 3) and opaque status bytes (types 4 and 250-255) kept for the
// ground link's summary.
#pragma once

#include <cstddef>
#include <cstdint>

struct intd_line_t {
    uint8_t code, accepted, a;
    int8_t b, c;
    uint8_t found, e, f, g;
    uint8_t extra[3];
    uint8_t found_flag;
    int miss;
    float factor, factor_f;
};

struct intd_colour_t {
    int8_t raw[8], smooth[8];
    uint8_t mask;
    float scale;
};

struct intd_tag_t {
    int16_t id;
    float x, y, z;  // raw, m
    float yaw;      // raw heading, degrees [0, 360)
    float yaw_unwrapped;
    uint8_t family;    // 1 A, 2 B, 0 none
    uint8_t mode;      // tag-mode byte
    float xs, ys, zs;  // smoothed
    float yaw_s;
    int pos_count, yaw_count;
};

constexpr float INTD_FAMILY_A_SCALE = 2.7f;
constexpr float INTD_FAMILY_B_SCALE = 10.2f;

int intd_init();
void intd_update(float dt);
// Applies one 17-byte message as if it had arrived this cycle (tests).
void intd_handle(const uint8_t *p, float dt);

int intd_get_line(intd_line_t *out);  // 0 before the first message
int intd_get_colour(intd_colour_t *out);
const intd_tag_t *intd_tag();
// The ground link's summary (byte 0 the last type); copies when len < 18.
int intd_last_message(uint8_t *buf, size_t len);
int intd_received();

// The image process (queues 1236 out, 1235 in): every 0.5 s one command is
// read (2: state 1, 3: state 2, 4: state 0 unless 1, 14: acknowledged) and,
// until acknowledged, command 13 (0, 0, 0, 2) is sent; state 0 becomes 2
// after 1.5 s.
void img_trans_supervise(float dt);
int img_trans_state();
int img_trans_acknowledged();
