/*
 * Decodes 17-byte vision module messages and feeds tag and colour positions into the shared
 * local-position sample. intd_update reads at most one message per cycle and passes it to
 * intd_handle, which dispatches on byte 0. Decoded results stay in g for the getters, while tags
 * and colours also write the record behind loc_sample_record. Scaling both kinds of position needs
 * the range height from sensing_links. img_trans_supervise is independent of this path and keeps
 * its own state in g_img.
 */
#include "sensing/intd.h"

#include <cmath>
#include <cstring>

#include "sensing/hal.h"
#include "sensing/links.h"
#include "sensing/loc.h"
#include "sensing/mathlib.h"

namespace {

// Geometry of one tag family: size times dist_scale is the height in units of 0.1 mm, and pitch is
// the grid step in centimetres.
struct Family {
    float dist_scale, pitch, offset_scale;
};
constexpr Family FAMILY_A = {2.7f, 5.0f, 2.083f};
constexpr Family FAMILY_B = {10.2f, 40.0f, 8.333f};
constexpr int GRID_COLUMNS = 12;

struct Intd {
    uint8_t p[17];
    uint8_t received;
    uint8_t last_type;
    uint8_t new_message;
    intd_line_t line;
    intd_colour_t colour;
    intd_tag_t tag;
    float tag_t;  // since the last published tag position
    // Raw position of the last message that yielded one, stored even if it failed the 2 m test, so
    // after a real jump the next message can already match.
    float prev_x, prev_y, prev_z;
    float prev_yaw;
    float pxs, pys, pzs;
    float vx, vy;
    uint8_t first_pos, first_yaw;
    uint8_t status4[6], status250[9];
};

Intd g;

struct ImgSupervision {
    int state;
    float state_t, poll_t;
    uint8_t acked;
};
ImgSupervision g_img;

int16_t s16(uint8_t hi, uint8_t lo) {
    return static_cast<int16_t>((hi << 8) | lo);
}

void line_message(const uint8_t *p) {
    intd_line_t &l = g.line;
    l.code = p[1];
    l.accepted = p[1];  // outside track lines a new code counts at once
    l.a = p[2];
    l.b = static_cast<int8_t>(p[3]);
    l.c = static_cast<int8_t>(p[4]);
    l.found = p[5];
    l.e = p[6];
    l.f = p[7];
    l.g = p[8];
    std::memcpy(l.extra, p + 9, 3);
    if (p[5] == 1) {
        // One sighting sets the flag at once, but it takes ten misses in a row to clear it, which
        // hides short dropouts.
        l.found_flag = 1;
        l.miss = 0;
    } else if (++l.miss > 9) {
        l.found_flag = 0;
    }
    // Each step of p[8] takes 0.06 off the factor: 10 gives 0.4, while 17 or more goes negative
    // and forces both values to 0. With p[8] at 0 an armed vehicle keeps the last values.
    if (p[8] > 0) {
        const int gi = p[8] > 20 ? 20 : p[8];
        l.factor = 1.0f - 0.06f * static_cast<float>(gi);
        l.factor_f = 0.100000024f * l.factor + 0.9f * l.factor_f;
        if (l.factor < 0.0f) l.factor = l.factor_f = 0.0f;
    }
    // Holding both at 0 while disarmed makes factor_f climb from 0 after arming, closing a tenth
    // of the gap per message.
    if (!sensing_links()->armed()) l.factor = l.factor_f = 0.0f;
}

void tag_message(const uint8_t *p, float) {
    intd_tag_t &t = g.tag;
    loc_sample *s = loc_sample_record();
    t.id = s16(p[1], p[2]);
    const int size = (p[7] << 8) | p[8];
    bool have_pos = false;
    if (size > 200) {
        const float h = sensing_links()->range_height();
        // k is the dist_scale that would make the size agree with the measured height: 1.35 m and
        // size 5000 give 2.7, family A. The two bands don't overlap, and a NaN height matches
        // neither.
        const float k = h / static_cast<float>(size) * 10000.0f;
        const Family *f = nullptr;
        if (std::fabs(k - FAMILY_A.dist_scale) < 1.0f) {
            f = &FAMILY_A;
            t.family = 1;
        } else if (std::fabs(k - FAMILY_B.dist_scale) < 2.0f) {
            f = &FAMILY_B;
            t.family = 2;
        }
        if (f) {
            // The grid offsets are signed like the id.
            const int col = ((t.id % GRID_COLUMNS) + GRID_COLUMNS) % GRID_COLUMNS;
            const int row = t.id / GRID_COLUMNS;
            // Id 29 is column 5, row 2, so family A adds 25 cm to y and 10 cm to x before the
            // division by 100 gives metres.
            t.y = (s16(p[3], p[4]) * 0.01f * f->offset_scale + col * f->pitch) / 100.0f;
            t.x = (s16(p[5], p[6]) * 0.01f * f->offset_scale + row * f->pitch) / 100.0f;
            t.z = static_cast<float>(size) * f->dist_scale * 0.01f / 100.0f;
            have_pos = true;
        }
    }
    const float a = static_cast<float>((p[9] << 8) | p[10]) / 10.0f;
    const float b = static_cast<float>((p[12] << 8) | p[13]) / 10.0f;
    // Angle b wins unless it is 0. The result is turned by half a circle: 270 becomes -90, then
    // -270, and ends as 90.
    t.yaw = wrap_360(wrap_180(b > 0.01f ? b : a) - 180.0f);
    t.mode = p[11];
    // Position smoothing.
    if (have_pos && t.mode == 1 && std::fabs(t.x - g.prev_x) < 2.0f &&
        std::fabs(t.y - g.prev_y) < 2.0f && std::fabs(t.z - g.prev_z) < 2.0f) {
        t.pos_count++;
        if (!g.first_pos) {
            g.first_pos = 1;
            t.xs = t.x, t.ys = t.y, t.zs = t.z;
        }
        t.xs = 0.6f * t.x + 0.4f * t.xs;
        t.ys = 0.6f * t.y + 0.4f * t.ys;
        t.zs = 0.39999998f * t.z + 0.6f * t.zs;
        // The lower bound keeps the velocity division away from zero when tag_t is tiny.
        const float dt = constrain_f(g.tag_t, 0.01f, 1.0f);
        g.vx = (t.xs - g.pxs) / dt;
        g.vy = (t.ys - g.pys) / dt;
        g.pxs = t.xs, g.pys = t.ys, g.pzs = t.zs;
    } else {
        t.pos_count = 0;
        g.first_pos = 0;
    }
    if (have_pos) g.prev_x = t.x, g.prev_y = t.y, g.prev_z = t.z;
    // Heading smoothing, unwrapped across 0/360.
    float yaw = t.yaw;
    if (t.mode == 1 && std::fabs(wrap_180(t.yaw - g.prev_yaw)) < 10.0f) {
        t.yaw_count++;
        if (!g.first_yaw) {
            g.first_yaw = 1;
            t.yaw_s = t.yaw;
        }
        // Brings both angles to the same side of north before blending: smoothed 358 and new 2
        // give 0.3 * 362 + 0.7 * 358 = 359.2 instead of about 251.
        if (t.yaw_s > 300.0f && t.yaw_s < 420.0f && yaw >= -60.0f && yaw <= 60.0f)
            yaw += 360.0f;
        else if (yaw > 300.0f && yaw < 420.0f && t.yaw_s >= -60.0f && t.yaw_s <= 60.0f)
            yaw -= 360.0f;
        t.yaw_s = wrap_360(0.3f * yaw + 0.7f * t.yaw_s);
    } else {
        t.yaw_count = 0;
        g.first_yaw = 0;
    }
    t.yaw_unwrapped = yaw;
    g.prev_yaw = t.yaw;
    // Publish.
    s->xy_valid = t.pos_count >= 5 ? 1 : 0;
    if (s->xy_valid) {
        g.tag_t = 0.0f;
        s->x = t.xs;
        s->y = t.ys;
        s->z = t.zs;
        s->vx = g.vx;
        s->vy = g.vy;
        s->min_height = 0.05f;
        // An absolute height keeps usable_update in loc.cpp from dropping the usable latch and
        // retaking z0 while disarmed.
        s->z_absolute = 1;
    }
    s->z_valid = s->tag_fix = s->xy_valid;
    s->pos_usable = s->precise = 0;
    // Needs 15 steady headings in a row, and for family A also a nonzero b. No else branch is
    // needed because intd_handle has already cleared yaw_valid.
    if (t.yaw_count >= 15 && !(t.family == 1 && b < 0.01f)) {
        s->yaw = t.yaw_s;
        s->yaw_valid = 1;
    }
}

void colour_message(const uint8_t *p) {
    intd_colour_t &c = g.colour;
    loc_sample *s = loc_sample_record();
    c.scale = sensing_links()->range_height() * 0.01f;
    for (int i = 0; i < 8; i++) {
        c.raw[i] = static_cast<int8_t>(p[2 + i]);
        c.smooth[i] = static_cast<int8_t>(0.5f * c.raw[i] + 0.5f * c.smooth[i]);
    }
    c.mask = p[1];
    if (p[1] == 0) {
        s->xy_valid = s->z_valid = s->pos_usable = s->tag_fix = s->precise = 0;
        return;
    }
    // The lowest set bit among the four picks the target, whose pair is stored y first, then x.
    for (int i = 0; i < 4; i++) {
        if (!(p[1] & (1 << i))) continue;
        s->y = c.smooth[2 * i] * c.scale;
        s->x = c.smooth[2 * i + 1] * c.scale;
        s->xy_valid = 1;
        s->z_valid = s->z_absolute = s->pos_usable = s->tag_fix = s->yaw_valid = s->precise = 0;
        break;
    }
}

}  // namespace

int intd_init() {
    g = Intd{};
    g_img = ImgSupervision{};
    return 1;
}

void intd_handle(const uint8_t *p, float) {
    std::memcpy(g.p, p, sizeof g.p);
    // A heading counts only for the message that brought it, so every message type starts by
    // withdrawing the last one.
    loc_sample_record()->yaw_valid = 0;
    const uint8_t type = p[0];
    switch (type) {
        case 1:
            line_message(p);
            break;
        case 2:
            g.tag.mode = 0;
            tag_message(p, 0.0f);
            break;
        case 3:
            colour_message(p);
            break;
        case 4:
            std::memcpy(g.status4, p + 1, 6);
            break;
        default:
            if (type >= 250) std::memcpy(g.status250, p + 1, 9);
            break;
    }
    if (type == 1 || type == 2 || type == 3 || type == 4 || type >= 250) g.last_type = type;
    g.received = 1;
    g.new_message = 1;
}

void intd_update(float dt) {
    g.new_message = 0;
    g.tag_t += dt;
    uint8_t p[17];
    if (!hal_intdev_read(p, sizeof p)) return;
    intd_handle(p, dt);
}

int intd_get_line(intd_line_t *out) {
    *out = g.line;
    return g.received;
}

int intd_get_colour(intd_colour_t *out) {
    *out = g.colour;
    return g.received;
}

const intd_tag_t *intd_tag() {
    return &g.tag;
}

int intd_received() {
    return g.received;
}

int intd_last_message(uint8_t *buf, size_t len) {
    // The local buffer holds 17 bytes, so a longer request is refused and buf stays untouched.
    // Bytes the type doesn't fill go out as 0.
    if (len >= 18) return 0;
    uint8_t out[17] = {};
    out[0] = g.last_type;
    switch (g.last_type) {
        case 1:
            out[1] = g.line.accepted;
            out[2] = g.line.a;
            out[3] = static_cast<uint8_t>(g.line.b);
            out[4] = static_cast<uint8_t>(g.line.c);
            out[5] = g.line.found_flag;
            out[6] = g.line.e;
            out[7] = g.line.f;
            break;
        case 2:
            out[1] = static_cast<uint8_t>(static_cast<uint16_t>(g.tag.id) >> 8);
            out[2] = static_cast<uint8_t>(g.tag.id);
            out[3] = g.tag.mode;
            break;
        case 3:
            out[1] = g.colour.mask;
            for (int i = 0; i < 6; i++) out[2 + i] = static_cast<uint8_t>(g.colour.raw[i]);
            break;
        case 4:
            std::memcpy(out + 1, g.status4, 6);
            break;
        default:
            if (g.last_type >= 250) std::memcpy(out + 1, g.status250, 9);
            break;
    }
    std::memcpy(buf, out, len);
    return 1;
}

void img_trans_supervise(float dt) {
    g_img.state_t += dt;
    g_img.poll_t += dt;
    if (g_img.poll_t <= 0.5f) return;
    // The poll keeps its 0.5 s rhythm (a reset would run a cycle slow).
    g_img.poll_t -= 0.5f;
    // After a long cycle the backlog is dropped instead of polling repeatedly: 1.2 s leaves 0.7,
    // which becomes 0.
    if (g_img.poll_t > 0.5f) g_img.poll_t = 0.0f;
    uint8_t cmd, a, b, c, d;
    if (img_trans_linux_read(&cmd, &a, &b, &c, &d)) {
        if (cmd == 2) {
            g_img.state = 1;
        } else if (cmd == 3) {
            g_img.state = 2;
        } else if (cmd == 4) {
            // Command 4 can't leave state 1. From 0 or 2 it enters state 0 and restarts the 1.5 s
            // timeout.
            if (g_img.state != 1) {
                g_img.state = 0;
                g_img.state_t = 0.0f;
            }
        } else if (cmd == 14) {
            g_img.acked = 1;
        }
    }
    if (!g_img.acked) img_trans_linux_send(13, 0, 0, 0, 2);
    if (g_img.state == 0 && g_img.state_t >= 1.5f) g_img.state = 2;
}

int img_trans_state() {
    return g_img.state;
}

int img_trans_acknowledged() {
    return g_img.acked;
}
