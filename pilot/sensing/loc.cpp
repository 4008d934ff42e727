/*
 * Turns local-position samples into a height reference, body-frame velocity, freshness and yaw
 * alignment. loc_update hands its own record to hal_pos_read, and loc_sample_record exposes that
 * same record to writers such as the vision module. A valid horizontal sample passes through
 * usable_update, whose latch decides whether it counts as new and restarts the stale timer.
 * Heading is handled separately, even if the position is invalid.
 */
#include "sensing/loc.h"

#include <cmath>

#include "core/console.h"
#include "sensing/att.h"
#include "sensing/flow.h"
#include "sensing/hal.h"
#include "sensing/links.h"
#include "sensing/mathlib.h"

namespace {

struct LocState {
    loc_sample s;
    uint8_t new_sample;
    uint8_t usable;
    uint8_t seen;  // a usable sample arrived since start
    uint8_t aligned;
    float stale_t;
    float read_t;
    float z0;
    float vz_ring[LOC_VZ_RING];
    int vz_next;
    float vz_var;
    float fwd, right;
    float debug_t;
};

LocState g_loc;

// The latch is set once a known height reaches min_height. A fresh range or the navigation height
// is enough, but with a stale range only the latter counts. Once armed, sinking below min_height
// doesn't clear it.
void usable_update(const loc_sample &s) {
    const sensing_links_t *l = sensing_links();
    const float nav_h = l->nav_height();
    const bool nav_ok = std::isfinite(nav_h) && nav_h >= s.min_height;
    bool ok;
    if (l->range_stale()) {
        ok = nav_ok;
    } else {
        const float r = l->range_height();
        ok = (std::isfinite(r) && r >= s.min_height) || nav_ok;
    }
    if (ok) g_loc.usable = 1;
    // Runs after the latch is set, so on the ground it wins. z0 follows z until arming, which
    // makes loc_height start from 0 at take-off.
    if (!l->armed() && !s.z_absolute) {
        g_loc.usable = 0;
        g_loc.z0 = s.z;
    }
}

void align_yaw(float heading) {
    const float psi = att_yaw();
    // Taken before the attitude yaw is overwritten, since the flow position must turn by the same
    // step: yaw 10 and heading 350 give 20. Below 5 degrees nothing is moved, yet the yaw counts
    // as aligned.
    const float diff = wrap_180(psi - heading);
    if (std::fabs(diff) >= 5.0f) {
        att_set_yaw(heading, 0);
        flow_rotate_position(diff);
    }
    g_loc.aligned = 1;
}

}  // namespace

int loc_init() {
    g_loc = LocState{};
    // The huge filler keeps the variance large until 20 valid samples have replaced it, so a few
    // early speeds can't look steady.
    for (float &v : g_loc.vz_ring) v = 9999.9f;
    g_loc.vz_var = 0.0f;
    g_loc.stale_t = LOC_STALE_S;
    console_infof(MOD_LOC, "init\r\n");
    return 1;
}

void loc_update(float dt) {
    loc_sample &s = g_loc.s;
    if (!hal_pos_read(dt, &s)) {
        g_loc.new_sample = 0;
        g_loc.read_t += dt;
        g_loc.stale_t += dt;
    } else {
        if (s.xy_valid) {
            g_loc.vz_ring[g_loc.vz_next] = s.vz;
            g_loc.vz_next = (g_loc.vz_next + 1) % LOC_VZ_RING;
            g_loc.vz_var = window_variance(g_loc.vz_ring, LOC_VZ_RING);
            const float psi = deg_to_rad(att_yaw());
            const float sn = std::sin(psi), cs = std::cos(psi);
            // Rotates the local velocity by the yaw: at 90 degrees, motion along +y is forward and
            // motion along +x is to the left, giving a negative right.
            g_loc.fwd = s.vy * sn + s.vx * cs;
            g_loc.right = s.vy * cs - s.vx * sn;
            usable_update(s);
            if (g_loc.usable) {
                g_loc.stale_t = 0.0f;
                g_loc.new_sample = 1;
                g_loc.seen = 1;
            } else {
                g_loc.new_sample = 0;
                g_loc.stale_t += dt;
            }
        } else {
            g_loc.stale_t += dt;
            g_loc.new_sample = 0;
        }
        if (s.yaw_valid) {
            s.yaw = wrap_180(s.yaw);
            align_yaw(s.yaw);
        } else {
            g_loc.aligned = 0;
        }
        g_loc.read_t = 0.0f;
    }
    g_loc.debug_t += dt;
    if (g_loc.debug_t >= 0.2f) {
        g_loc.debug_t = 0.0f;
        if (console_debug_enabled(MOD_LOC))
            console_debugf(MOD_LOC, "pos:(%3.3f,%3.3f,%3.3f) yaw:%3.3f\r\n",
                           static_cast<double>(s.x), static_cast<double>(s.y),
                           static_cast<double>(s.z), static_cast<double>(s.yaw));
    }
}

loc_sample *loc_sample_record() {
    return &g_loc.s;
}

void loc_position(float *x, float *y) {
    *x = g_loc.s.x;
    *y = g_loc.s.y;
}
void loc_velocity(float *vx, float *vy) {
    *vx = g_loc.s.vx;
    *vy = g_loc.s.vy;
}
float loc_height() {
    return g_loc.s.z - g_loc.z0;
}
float loc_vz() {
    return g_loc.s.vz;
}
float loc_vz_variance() {
    return g_loc.vz_var;
}
int loc_new_sample() {
    return g_loc.new_sample;
}
int loc_stale() {
    return (!g_loc.seen || g_loc.stale_t >= LOC_STALE_S) ? 1 : 0;
}
float loc_stale_time() {
    return g_loc.stale_t;
}
int loc_z_valid() {
    return g_loc.s.z_valid;
}
int loc_pos_usable() {
    return g_loc.s.pos_usable;
}
int loc_precise() {
    return g_loc.s.precise;
}
void loc_body_velocity(float *fwd, float *right) {
    *fwd = g_loc.fwd;
    *right = g_loc.right;
}
float loc_yaw() {
    return g_loc.s.yaw;
}
int loc_yaw_valid() {
    return g_loc.s.yaw_valid;
}
float loc_z0() {
    return g_loc.z0;
}
