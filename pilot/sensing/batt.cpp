/*
 * Samples the pack voltage and derives decivolts, capacity and a low-power latch from it.
 * batt_update fetches a raw count when one is due and hands it to batt_step, which fills the ring;
 * the fifth sample runs evaluate, which refreshes the published values and restarts the ring.
 */
#include "sensing/batt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/console.h"
#include "sensing/hal.h"
#include "sensing/links.h"

namespace {

constexpr int RING = 5;
constexpr float SAMPLE_PERIOD = 0.2f;
// Compared with volr + 0.5 V in whole decivolts, so it trips when the measured voltage is below
// about 6.8 V.
constexpr uint8_t LOW_VOLF = 73;
// Three evaluations of a second each add up to a hair under 3 s in float.
constexpr float LOW_TIME = 3.0f - 1e-3f;

// One cell: break points (V) and the percent each segment ending there adds.
constexpr float CELL_V[11] = {3.35f, 3.40f, 3.50f, 3.55f, 3.75f, 3.85f,
                              3.90f, 3.95f, 4.00f, 4.10f, 4.20f};
// Entry i belongs to the segment from CELL_V[i - 1] to CELL_V[i]. The entries add up to 100,
// reached at 4.00 V per cell.
constexpr float CELL_PCT[11] = {0, 5, 5, 20, 40, 10, 10, 5, 5, 0, 0};

struct batt_state {
    uint16_t stored;
    uint16_t ring[RING];
    int ring_pos;
    uint16_t adcr, filtered;
    float volr;
    uint8_t vol, volf, cap, low_power;
    float low_time, sample_timer, since_eval;
};

batt_state g_batt;

// Decivolts as a byte, saturating instead of wrapping.
uint8_t decivolts(float v) {
    const float d = v * 10.0f;
    // Written as a negation so that NaN also gives 0; converting NaN to an integer is undefined.
    if (!(d > 0.0f)) return 0;
    return d >= 255.0f ? 255 : static_cast<uint8_t>(static_cast<unsigned>(d));
}

void evaluate(int armed) {
    batt_state &b = g_batt;
    b.ring_pos = 0;
    uint16_t s[RING];
    std::memcpy(s, b.ring, sizeof s);
    std::sort(s, s + RING);
    // Dropping the lowest and highest keeps a single outlier out of the mean: 0, 900, 905, 910,
    // 1023 gives 905, about 8.02 V.
    b.filtered = static_cast<uint16_t>((s[1] + s[2] + s[3]) / 3);
    // If the link goes quiet, the next window repeats this mean and not the last raw count.
    b.stored = b.filtered;
    b.volr = static_cast<float>(b.filtered) * BATT_COUNT_VOLTS;
    b.vol = decivolts(b.volr);
    if (armed) {
        b.volf = decivolts(b.volr + 0.5f);
        if (b.volf < LOW_VOLF) {
            // A recovery does not reset the sum, so separate dips add up.
            b.low_time += b.since_eval;
            if (b.low_time >= LOW_TIME) b.low_power = 1;
        }
    }
    b.cap = batt_capacity(b.volr * 1000.0f * 0.001f);
    b.since_eval = 0.0f;
    if (console_debug_enabled(MOD_BATT))
        console_debugf(MOD_BATT, "batt_update:%d,%3.2f,%d,%d,%d\r\n", b.filtered, b.volr, b.vol,
                       b.volf, b.cap);
}

}  // namespace

int batt_init() {
    std::memset(&g_batt, 0, sizeof g_batt);
    g_batt.volr = 9999.0f;
    console_infof(MOD_BATT, "init\r\n");
    return 1;
}

void batt_step(float dt, int armed, int has_raw, uint16_t raw) {
    batt_state &b = g_batt;
    b.since_eval += dt;
    b.sample_timer += dt;
    if (b.sample_timer <= SAMPLE_PERIOD) return;
    b.sample_timer = 0.0f;
    if (has_raw) b.stored = raw;
    b.ring[b.ring_pos++] = b.stored;
    b.adcr = b.stored;
    // evaluate sets ring_pos back to 0, which keeps the write above inside the ring.
    if (b.ring_pos >= RING) evaluate(armed);
}

void batt_update(float dt) {
    // The link is asked only when a sample is due.
    uint16_t raw = 0;
    int has_raw = 0;
    // Must match the due test in batt_step; otherwise a count could be fetched in a cycle that
    // does not store it.
    if (g_batt.sample_timer + dt > SAMPLE_PERIOD) has_raw = hal_batt_voltage_read(&raw);
    batt_step(dt, sensing_links()->armed(), has_raw, raw);
}

uint8_t batt_capacity(float c) {
    if (!(c > 2.0f * CELL_V[0])) return 0;
    float sum = 0.0f;
    for (int i = 1; i < 11; i++) {
        const float hi = 2.0f * CELL_V[i], lo = 2.0f * CELL_V[i - 1];
        // Interpolates within the segment and cuts off the fraction: 7.305 V lies between 7.1 and
        // 7.5 V, so 30 + 40 * 0.205 / 0.4 = 50.5 gives 50.
        if (c <= hi) return static_cast<uint8_t>(sum + CELL_PCT[i] * (c - lo) / (hi - lo));
        sum += CELL_PCT[i];
    }
    return 100;
}

float batt_volr() {
    return g_batt.volr;
}
uint8_t batt_vol() {
    return g_batt.vol;
}
uint8_t batt_volf() {
    return g_batt.volf;
}
uint8_t batt_cap() {
    return g_batt.cap;
}
uint16_t batt_adcr() {
    return g_batt.adcr;
}
uint16_t batt_filtered() {
    return g_batt.filtered;
}
uint8_t batt_low_power() {
    return g_batt.low_power;
}
void batt_set_low_power() {
    g_batt.low_power = 1;
}
int batt_charging() {
    return 0;
}
