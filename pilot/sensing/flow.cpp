/*
 * Converts optical-flow samples into body velocity, earth velocity and an integrated earth
 * position. flow_update gathers the inputs; flow_step stores the filtered body rates in a ring
 * and, when a sample is present, lets take_sample remove the delayed rotation, scale by height,
 * turn by heading and integrate. The rates must be stored before the sample is taken, because the
 * delay is counted from the newest entry. flow_init must run first, as it sets the filter cutoffs.
 */
#include "sensing/flow.h"

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "sensing/hal.h"
#include "sensing/links.h"
#include "sensing/mathlib.h"

namespace {

constexpr int RING = 100;
constexpr int DELAY = 15;  // count - 15: the entry written 14 cycles before the current one
constexpr float SCALE = 0.0015f;
constexpr float STALE_TIME = 5.0f;
// The filter cutoffs and the delay in cycles both assume this call rate; 14 cycles are 28 ms only
// at 500 Hz.
constexpr float LOOP_HZ = 500.0f;

struct flow_state {
    lpf2p_t rate_x, rate_y, quality;
    float ring_x[RING], ring_y[RING];
    // Counts cycles with a valid attitude, not all cycles; the newest ring entry is at (count - 1)
    // % RING.
    unsigned count;
    float vsx, vsy, gx, gy, vbx, vby, vx, vy, pnx, pny, dtg, qua, quality_pub;
    float flow_x, flow_y;  // rotated pair before scaling
    int version;
    uint8_t new_sample, had_sample;
    float since_sample, stale_timer;
    float debug_timer;
};

flow_state g_flow;

float scale_height(float h) {
    // Tested first because NaN fails both comparisons below and would be returned unchanged.
    if (std::isnan(h)) return 1.2f;
    return h < 0.4f ? 0.4f : (h > 2.0f ? 2.0f : h);
}

void take_sample(const flow_input_t *in) {
    flow_state &f = g_flow;
    vec3_t v = {in->vel[0], in->vel[1], 0.0f};
    sensor_rotate(&v, ROTATION_FLOW);
    f.flow_x = v.x;
    f.flow_y = v.y;
    f.qua = in->quality;
    const float filtered = lpf2p_apply(&f.quality, in->quality);
    // Taking the smaller value lets a drop in quality show at once, while a rise has to pass the
    // filter.
    f.quality_pub = std::fmin(in->quality, filtered);
    f.version = in->version;
    f.vsx = SCALE * v.x;
    f.vsy = SCALE * v.y;
    // With count 120 the newest entry is number 119 and this picks number 105, slot 5. Up to count
    // 15 it falls back to slot 0, the oldest entry.
    const unsigned k = (f.count > DELAY ? f.count - DELAY : 0) % RING;
    f.gx = f.ring_x[k];
    f.gy = f.ring_y[k];
    f.dtg = scale_height(in->height);
    // Rotation about y appears as flow along x and rotation about x as flow along y, with opposite
    // signs. With vsx 0.5, gy 0.2 and a height of 1.5 m, vbx is 0.45 m/s.
    f.vbx = (f.vsx - f.gy) * f.dtg;
    f.vby = (f.vsy + f.gx) * f.dtg;
    const float psi = deg_to_rad(in->yaw);
    const float c = std::cos(psi), s = std::sin(psi);
    // Body to earth: at a heading of 90 degrees, a body velocity of (1, 0) becomes (0, 1).
    f.vx = f.vbx * c - f.vby * s;
    f.vy = f.vby * c + f.vbx * s;
    // Nothing to integrate before the first sample: there is no interval.
    const float t = f.had_sample ? f.since_sample : 0.0f;
    // One non-finite term would spoil the running sums for good, so such a sample adds nothing and
    // its interval is dropped.
    if (std::isfinite(f.vx) && std::isfinite(f.vy) && std::isfinite(t)) {
        f.pnx += f.vx * t;
        f.pny += f.vy * t;
    }
    f.since_sample = 0.0f;
    f.stale_timer = 0.0f;
    f.new_sample = 1;
    f.had_sample = 1;
}

}  // namespace

int flow_init() {
    std::memset(&g_flow, 0, sizeof g_flow);
    lpf2p_set_cutoff(&g_flow.rate_x, LOOP_HZ, 15.0f);
    lpf2p_set_cutoff(&g_flow.rate_y, LOOP_HZ, 15.0f);
    lpf2p_set_cutoff(&g_flow.quality, LOOP_HZ, 40.0f);
    g_flow.dtg = 1.2f;
    console_infof(MOD_FLOW, "init rotate:%d\r\n", 1);
    return 1;
}

void flow_step(const flow_input_t *in) {
    flow_state &f = g_flow;
    // Without a valid attitude the ring stands still, and samples are corrected with the last
    // rates stored.
    if (in->att.valid) {
        f.ring_x[f.count % RING] = lpf2p_apply(&f.rate_x, in->att.rate.x);
        f.ring_y[f.count % RING] = lpf2p_apply(&f.rate_y, in->att.rate.y);
        f.count++;
    }
    // The interval to the previous sample includes this cycle.
    f.since_sample += in->dt;
    if (in->has_sample) {
        take_sample(in);
    } else {
        f.new_sample = 0;
        f.stale_timer += in->dt;
    }
    if (console_debug_enabled(MOD_FLOW)) {
        f.debug_timer += in->dt;
        if (f.debug_timer >= 0.2f) {
            f.debug_timer = 0.0f;
            console_debugf(MOD_FLOW, "vel(%3.3f,%3.3f) quality:%3.2f version:%d\r\n", f.flow_x,
                           f.flow_y, f.qua, f.version);
        }
    }
}

void flow_update(float dt) {
    flow_input_t in;
    std::memset(&in, 0, sizeof in);
    in.dt = dt;
    att_get_record(&in.att);
    in.has_sample = hal_flow_read(dt, in.vel, &in.quality, &in.version) ? 1 : 0;
    in.height = sensing_links()->nav_height();
    in.yaw = in.att.yaw;
    flow_step(&in);
}

int flow_new_sample() {
    return g_flow.new_sample;
}
int flow_stale() {
    // had_sample is needed because stale_timer starts at 0 and would pass for fresh before the
    // first sample.
    return !g_flow.had_sample || g_flow.stale_timer >= STALE_TIME;
}
void flow_position(float *x, float *y) {
    *x = g_flow.pnx;
    *y = g_flow.pny;
}
void flow_velocity(float *x, float *y) {
    *x = g_flow.vx;
    *y = g_flow.vy;
}
void flow_body_velocity(float *x, float *y) {
    *x = g_flow.vbx;
    *y = g_flow.vby;
}
void flow_scaled(float *x, float *y) {
    *x = g_flow.vsx;
    *y = g_flow.vsy;
}
void flow_delayed_rates(float *x, float *y) {
    *x = g_flow.gx;
    *y = g_flow.gy;
}
float flow_height_used() {
    return g_flow.dtg;
}
float flow_quality() {
    return g_flow.quality_pub;
}
float flow_raw_quality() {
    return g_flow.qua;
}
int flow_version() {
    return g_flow.version;
}

void flow_rotate_position(float deg) {
    const float r = deg_to_rad(deg);
    const float c = std::cos(r), s = std::sin(r);
    // Both old coordinates are saved because each new one needs both. A turn of 90 degrees takes
    // (1, 0) to (0, -1): the same point seen from axes turned by +deg.
    const float x = g_flow.pnx, y = g_flow.pny;
    g_flow.pnx = x * c + y * s;
    g_flow.pny = y * c - x * s;
}
