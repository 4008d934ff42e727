/*
 * Turns device samples into corrected motion values and drives the sensor heater, with everything
 * held in one file-level state, s. Registration clears s and hands the addresses of the
 * calibration fields to the parameter store, so it has to come before init, which sets up heater
 * and filters and leaves those fields alone. Each update then reads a sample, regulates the
 * temperature, corrects the axes, refines the gyro bias and feeds a running calibration. A failed
 * read or a negative filtered temperature ends the cycle early, and the getters then still return
 * the last motion values.
 */
#include "sensing/imu.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/param.h"
#include "sensing/hal.h"
#include "sensing/links.h"

namespace {

// Limit for both sample ages: from 0.5 s on the heater is switched off and the status turns stale.
constexpr float SAMPLE_TIMEOUT = 0.5f;
constexpr float STILL_RATE = 0.3f;       // rad/s
constexpr float STATS_TICK = 0.05f;      // s
constexpr float BIAS_STILL_TIME = 6.0f;  // s
constexpr float STABLE_DWELL = 10.0f;    // s
// One entry is pushed per STATS_TICK, so the 60 entries span about 3 s.
constexpr int RING = 60;
// Samples averaged per position, 1.6 s at the 500 Hz the low-pass filters are set up for.
constexpr int CALIB_SAMPLES = 800;

// Temperature controller: the PID update rule of the flight controllers,
// proportional and integral part only (no derivative gain is used).
struct heater_pid {
    float kp, ki;
    // These limit the integrator alone; out is not clamped.
    float i_max, i_min;
    float integrator;
    float out;
};

// Adds the proportional part to a clamped running integral. With kp 0.15, ki 0.01, error 2 and dt
// 0.002 an empty integrator grows to 0.00004 and the output is 0.30004.
float heater_update(heater_pid *p, float error, float dt) {
    // A zero or tiny step gives no output but keeps the integrator, so control later resumes from
    // the same integral.
    if (dt < 1e-4f) {
        p->out = 0.0f;
        return p->out;
    }
    const float i_step = p->ki * error * dt;
    // Clamping the stored sum prevents windup during a long warm-up. With the limits from
    // imu_init, 0 to 0.7, the integral cannot go negative, though kp * error still can.
    p->integrator = constrain_f(p->integrator + i_step, p->i_min, p->i_max);
    p->out = p->kp * error + p->integrator;
    return p->out;
}

struct calib_values {
    float offset[3];
    float scale[3];
    float status;
    float mode;
};

struct imu_state {
    calib_values cal;
    vec3_t gyro_scale;
    imu_sample_t sample;
    vec3_t acc_raw, acc_cal, acc_filt, gyro, gyro_bias;
    lpf2p_t acc_lpf[3];
    // tf is the low-passed temp and tt the heater target. tsd and gzsd are scaled variances of tf
    // and of the z bias, not standard deviations.
    float temp, tf, tt, tsd, gzsd;
    heater_pid heater;
    float age_att, age_status;
    float tick, still_time, gyro_dwell, temp_dwell, debug_timer;
    float ring_gz[RING];
    float ring_tf[RING];
    int ring_gz_i, ring_tf_i;
    // reeval makes the next statistics tick drop the readiness flags. temp_found_stable is not
    // among them, so the heater stays in control while the bias is estimated again.
    uint8_t bias_ready, gyro_stable, temp_stable, temp_found_stable, cold, reeval, sample_ok;
    float gyro_thr, temp_thr;
    float bias_z_ready;
    int cold_count;
    // calibration
    AccCalibState calib_state;
    uint8_t calib_active;
    int calib_index, calib_count, calib_queries;
    vec3_t calib_sum[6];
};

imu_state s;

float &axis(vec3_t &v, int i) {
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}

// Sets the fields for which zero is a wrong start. cold lets the heater run before the first
// sample, and reeval makes the first tick at rest begin a fresh bias estimate.
void reset_state() {
    std::memset(&s, 0, sizeof s);
    s.gyro_scale = {1.0f, 1.0f, 1.0f};
    s.gyro_thr = 0.03f;
    s.temp_thr = 1.2f;
    s.cold = 1;
    s.reeval = 1;
    for (int i = 0; i < 3; i++) s.cal.scale[i] = 1.0f;
}

void heater_set_gains(float kp, float ki) {
    s.heater.kp = kp;
    s.heater.ki = ki;
}

// Writes the offsets, then the scales at index 3 + i, and last the non-zero status that imu_status
// tests. The result is that of the save.
int store_calibration(const float offset[3], const float scale[3]) {
    static const char *const names[6] = {"ACC_OFFSET_X", "ACC_OFFSET_Y", "ACC_OFFSET_Z",
                                         "ACC_SCALE_X",  "ACC_SCALE_Y",  "ACC_SCALE_Z"};
    for (int i = 0; i < 3; i++) param_calib_set(names[i], offset[i]);
    for (int i = 0; i < 3; i++) param_calib_set(names[3 + i], scale[i]);
    param_calib_set("ACC_CALIB_STATUS", 1.0f);
    return param_calib_save();
}

// Averages raw samples of a level, resting sensor. One position cannot separate scale from offset,
// so the scales are stored as 1.
void calib_one_position() {
    if (s.calib_count >= CALIB_SAMPLES) return;
    vec3_t &sum = s.calib_sum[0];
    sum.x += s.acc_raw.x;
    sum.y += s.acc_raw.y;
    sum.z += s.acc_raw.z;
    if (++s.calib_count < CALIB_SAMPLES) return;
    const vec3_t mean = {sum.x / CALIB_SAMPLES, sum.y / CALIB_SAMPLES, sum.z / CALIB_SAMPLES};
    console_infof(MOD_IMU, "acc calib:%3.3f,%3.3f,%3.3f\r\n", mean.x, mean.y, mean.z);
    // At rest the z axis should read -GRAVITY. A mean of -GRAVITY - 0.1 gives an offset of -0.1,
    // and subtracting that in imu_update brings the value back to -GRAVITY.
    const float offset[3] = {mean.x, mean.y, mean.z + GRAVITY};
    const float scale[3] = {1.0f, 1.0f, 1.0f};
    console_infof(MOD_IMU, "acc calib done:%3.3f,%3.3f,%3.3f\r\n", offset[0], offset[1], offset[2]);
    store_calibration(offset, scale);
    s.calib_state = ACC_CALIB_SUCCEEDED;
    sensing_links()->acc_calibrated();
}

// Fills one slot of calib_sum after another, 800 samples each, and runs the fit when the sixth is
// complete.
void calib_six_position() {
    vec3_t &sum = s.calib_sum[s.calib_index];
    sum.x += s.acc_raw.x;
    sum.y += s.acc_raw.y;
    sum.z += s.acc_raw.z;
    if (++s.calib_count < CALIB_SAMPLES) return;
    // sum refers into calib_sum, so the mean replaces the total in place; the fit expects means.
    sum = {sum.x / CALIB_SAMPLES, sum.y / CALIB_SAMPLES, sum.z / CALIB_SAMPLES};
    console_infof(MOD_IMU, "%d %3.3f,%3.3f,%3.3f\r\n", s.calib_index, sum.x, sum.y, sum.z);
    s.calib_index++;
    s.calib_count = 0;
    if (s.calib_index < 6) return;

    vec3_t offset, scale;
    const int ok = imu_acc_fit_six(s.calib_sum, &offset, &scale);
    console_infof(MOD_IMU, "Offsets:%.2f %.2f %.2f\r\n", offset.x, offset.y, offset.z);
    console_infof(MOD_IMU, "Scaling:%.2f %.2f %.2f\r\n", scale.x, scale.y, scale.z);
    if (!ok) {
        // Nothing is stored and calib_active stays set, so the status remains calibrating and a
        // new start is ignored until a release request arrives.
        s.calib_state = ACC_CALIB_FAILED;
        return;
    }
    console_infof(MOD_IMU, "ACC Calibration successful\r\n");
    const float o[3] = {offset.x, offset.y, offset.z};
    const float k[3] = {scale.x, scale.y, scale.z};
    store_calibration(o, k);
    s.calib_state = ACC_CALIB_SUCCEEDED;
}

void push_ring(float *ring, int *index, float v) {
    ring[*index] = v;
    *index = (*index + 1) % RING;
}

// A NaN becomes 0, which the lower bound of 1e-4 in the stability tests then counts as not stable.
float clamp_stat(float v, float limit) {
    if (std::isnan(v)) return 0.0f;
    return constrain_f(v, -limit, limit);
}

// Learns the gyro bias while disarmed and still, judges on each tick whether bias and temperature
// have settled, and declares the bias ready after 6 s of stillness. It needs the rate before bias
// removal, otherwise the estimate would feed back into itself.
void bias_and_stability(float dt, const vec3_t &rate, int armed) {
    s.tick += dt;
    const float norm = std::sqrt(rate.x * rate.x + rate.y * rate.y + rate.z * rate.z);
    // The negated comparison sends a NaN norm here too, keeping it out of the bias filter. Motion
    // restores the strict thresholds but only pauses still_time and the dwell timers.
    if (armed || !(norm <= STILL_RATE)) {
        s.gyro_thr = 0.03f;
        s.temp_thr = 1.2f;
        s.tick = 0.0f;
    } else {
        // Slow low-pass with a time constant of about 2000 samples, or 4 s at 500 Hz, so short
        // disturbances hardly move the bias.
        s.gyro_bias.x = 0.00050002337f * rate.x + 0.9995f * s.gyro_bias.x;
        s.gyro_bias.y = 0.00050002337f * rate.y + 0.9995f * s.gyro_bias.y;
        s.gyro_bias.z = 0.00050002337f * rate.z + 0.9995f * s.gyro_bias.z;
        if (s.tick >= STATS_TICK) {
            // Set at start-up and on every armed cycle, so the first tick at rest after a flight
            // starts the bias wait again.
            if (s.reeval) {
                s.gyro_stable = 0;
                s.temp_stable = 0;
                s.bias_ready = 0;
                s.still_time = 0.0f;
                s.reeval = 0;
            }
            push_ring(s.ring_gz, &s.ring_gz_i, s.gyro_bias.z);
            s.gzsd = clamp_stat(window_variance(s.ring_gz, RING) * 1e8f, 10.0f);
            // A variance of practically zero is refused as well, since a live signal has some
            // noise.
            if (s.gzsd > 1e-4f && s.gzsd <= s.gyro_thr) {
                s.gyro_dwell += s.tick;
                if (s.gyro_dwell >= STABLE_DWELL && !s.gyro_stable) {
                    s.gyro_stable = 1;
                    // Widening the limit from 0.03 to 0.08 once stable gives hysteresis, so noise
                    // near the limit does not toggle the flag.
                    s.gyro_thr = 0.08f;
                }
            } else {
                s.gyro_dwell = 0.0f;
                s.gyro_stable = 0;
            }
            push_ring(s.ring_tf, &s.ring_tf_i, s.tf);
            s.tsd = clamp_stat(window_variance(s.ring_tf, RING) * 10000.0f, 50.0f);
            if (s.tsd > 1e-4f && s.tsd <= s.temp_thr) {
                // The dwell counts only at or above the target, or within 0.03 below it. A steady
                // but cooler sensor keeps its dwell without adding to it.
                if (s.tf >= s.tt || std::fabs(s.tt - s.tf) <= 0.03f) {
                    s.temp_dwell += s.tick;
                    if (s.temp_dwell >= STABLE_DWELL && !s.temp_stable) {
                        s.temp_stable = 1;
                        s.temp_found_stable = 1;
                        s.temp_thr = 9.0f;
                    }
                }
            } else {
                s.temp_dwell = 0.0f;
                s.temp_stable = 0;
            }
            s.tick = 0.0f;
        }
        if (!s.bias_ready) {
            s.still_time += dt;
            // Follows the bias until it is ready and then freezes, as the reference for the drift
            // shown by debug_print.
            s.bias_z_ready = s.gyro_bias.z;
            if (s.still_time >= BIAS_STILL_TIME) {
                console_infof(MOD_IMU, "gyro cal done:%3.3f,%3.3f,%3.3f\r\n", s.gyro_bias.x,
                              s.gyro_bias.y, s.gyro_bias.z);
                // The temperature reached at this moment becomes the heater target, so the sensor
                // is held where its bias was measured. A tf of 82 gives a target of 75.
                s.tt = constrain_f(s.tf, 10.0f, 75.0f);
                s.bias_ready = 1;
            }
        }
    }
    if (armed) s.reeval = 1;
}

void debug_print(float dt) {
    if (!console_debug_enabled(MOD_IMU)) return;
    s.debug_timer += dt;
    if (s.debug_timer < 0.2f) return;
    s.debug_timer = 0.0f;
    // Copies are rotated so that the stored sample stays in sensor axes. The printed values carry
    // neither calibration nor bias removal.
    vec3_t a = s.sample.acc, g = s.sample.gyro;
    sensor_rotate(&a, ROTATION_IMU);
    sensor_rotate(&g, ROTATION_IMU);
    console_debugf(
        MOD_IMU, "acc:(%3.2f,%3.2f,%3.2f) gyro:(%3.1f,%3.1f,%3.1f) temp:%3.1f gzos:%3.3f\r\n", a.x,
        a.y, a.z, g.x, g.y, g.z, s.temp, (s.gyro_bias.z - s.bias_z_ready) * 1000.0f);
}

}  // namespace

int imu_register() {
    // Must precede the registrations: a later reset would wipe the calibration values living in s.
    reset_state();
    param_calib_create("ACC_OFFSET_X", 0.0f, &s.cal.offset[0]);
    param_calib_create("ACC_OFFSET_Y", 0.0f, &s.cal.offset[1]);
    param_calib_create("ACC_OFFSET_Z", 0.0f, &s.cal.offset[2]);
    param_calib_create("ACC_SCALE_X", 1.0f, &s.cal.scale[0]);
    param_calib_create("ACC_SCALE_Y", 1.0f, &s.cal.scale[1]);
    param_calib_create("ACC_SCALE_Z", 1.0f, &s.cal.scale[2]);
    param_calib_create("ACC_CALIB_STATUS", 0.0f, &s.cal.status);
    param_calib_create("ACC_CALIB_MODE", 0.0f, &s.cal.mode);
    s.gyro_scale = {1.0f, 1.0f, 1.0f};
    return 1;
}

// Prepares heater, filters and counters. A failed first read is only logged, and init still
// reports success.
int imu_init() {
    console_infof(MOD_IMU, "init rotate:%d\r\n", static_cast<int>(ROTATION_IMU));
    console_infof(MOD_IMU, "init acc_offset(%3.3f,%3.3f,%3.3f)\r\n", s.cal.offset[0],
                  s.cal.offset[1], s.cal.offset[2]);
    if (!hal_imu_read(0.0f, &s.sample)) console_infof(MOD_IMU, "init read failed\r\n");
    // In field order: kp, ki, i_max, i_min, integrator, out.
    s.heater = {0.15f, 0.025f, 0.7f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 3; i++) {
        s.acc_lpf[i] = lpf2p_t{};
        lpf2p_set_cutoff(&s.acc_lpf[i], 500.0f, 15.0f);
    }
    s.still_time = 0.0f;
    s.bias_ready = 0;
    s.sample_ok = 0;
    s.calib_state = ACC_CALIB_IDLE;
    s.calib_index = 0;
    s.calib_count = 0;
    return 1;
}

void imu_update(float dt) {
    const int armed = sensing_links()->armed();
    // A cold sensor is heated at full power, but never without feedback:
    // once samples stopped coming the heater is off.
    if (s.cold && s.age_status < SAMPLE_TIMEOUT) {
        heater_set_gains(0.4f, 0.06f);
        // The fixed error of 50 replaces a measured one: 0.4 * 50 gives 20 before the integral is
        // added.
        s.heater.out = heater_update(&s.heater, 50.0f, dt);
        hal_heater_set(s.heater.out);
    }

    // Reading into a copy keeps s.sample intact when the read fails.
    imu_sample_t smp = s.sample;
    if (!hal_imu_read(dt, &smp)) {
        s.age_att += dt;
        s.age_status += dt;
        s.sample_ok = 0;
        // During a shorter gap a warm sensor keeps the last heater output.
        if (s.age_status >= SAMPLE_TIMEOUT) {
            s.heater.out = 0.0f;
            hal_heater_set(0.0f);
        }
        debug_print(dt);
        return;
    }
    s.sample = smp;
    s.temp = smp.temp;
    // Starts from 0 after a reset and closes 0.8 % of the gap per sample, so single temperature
    // spikes have little effect.
    s.tf = 0.008000016f * s.temp + 0.992f * s.tf;

    if (s.tf < 0.0f) {
        s.cold = 1;
        if (++s.cold_count >= 1001) {
            printf("t:%3.3f\n", s.tf);
            s.cold_count = 0;
        }
        if (s.tf < -100.0f) hal_imu_open();
        // A sample did arrive, so the ages restart and cold heating may go on, but the motion
        // outputs are not refreshed.
        s.age_att = 0.0f;
        s.age_status = 0.0f;
        s.sample_ok = 0;
        return;
    }

    s.cold = 0;
    float out = 0.0f;
    // Before the first bias estimate there is no target temperature, so the output stays 0.
    if (s.bias_ready || s.temp_found_stable) {
        if (armed)
            heater_set_gains(0.2f, 0.03f);
        else
            heater_set_gains(0.15f, 0.01f);
        out = heater_update(&s.heater, s.tt - s.tf, dt);
    }
    s.heater.out = out;
    hal_heater_set(out);

    vec3_t rate = {smp.gyro.x * s.gyro_scale.x, smp.gyro.y * s.gyro_scale.y,
                   smp.gyro.z * s.gyro_scale.z};
    vec3_t acc = smp.acc;
    sensor_rotate(&acc, ROTATION_IMU);
    sensor_rotate(&rate, ROTATION_IMU);

    s.acc_raw = acc;
    for (int i = 0; i < 3; i++) {
        // Scale first, then offset: both calibrations produce offsets in already scaled units.
        axis(s.acc_cal, i) = axis(s.acc_raw, i) * s.cal.scale[i] - s.cal.offset[i];
        axis(s.acc_filt, i) = lpf2p_apply(&s.acc_lpf[i], axis(s.acc_cal, i));
    }
    // Uses the bias of the previous cycle; the estimator runs just below on the uncorrected rate.
    s.gyro = {rate.x - s.gyro_bias.x, rate.y - s.gyro_bias.y, rate.z - s.gyro_bias.z};

    bias_and_stability(dt, rate, armed);

    // Works on acc_raw, so values from an earlier calibration do not enter the new one.
    if (s.calib_state == ACC_CALIB_RUNNING) {
        if (s.cal.mode == 0.0f)
            calib_one_position();
        else
            calib_six_position();
        if (s.calib_state == ACC_CALIB_SUCCEEDED) s.calib_active = 0;
    }

    s.age_att = 0.0f;
    s.age_status = 0.0f;
    s.sample_ok = 1;
    debug_print(dt);
}

vec3_t imu_acc_raw() {
    return s.acc_raw;
}
vec3_t imu_acc_cal() {
    return s.acc_cal;
}
vec3_t imu_acc_filt() {
    return s.acc_filt;
}
vec3_t imu_gyro() {
    return s.gyro;
}
vec3_t imu_gyro_bias() {
    return s.gyro_bias;
}
float imu_temp() {
    return s.temp;
}
float imu_tf() {
    return s.tf;
}
float imu_tt() {
    return s.tt;
}
float imu_tsd() {
    return s.tsd;
}
float imu_gzsd() {
    return s.gzsd;
}
float imu_cutoff_xy() {
    return s.sample.cutoff_xy;
}
float imu_cutoff_z() {
    return s.sample.cutoff_z;
}
float imu_heater_output() {
    return s.heater.out;
}
float imu_sample_age() {
    return s.age_att;
}
int imu_sample_ok() {
    return s.sample_ok;
}
int imu_data_stale() {
    return s.age_att >= SAMPLE_TIMEOUT ? 1 : 0;
}
int imu_bias_ready() {
    return s.bias_ready;
}

// The first matching condition wins, so an uncalibrated sensor is reported only once the bias is
// ready.
ImuStatus imu_status() {
    if (s.age_status >= SAMPLE_TIMEOUT) return IMU_STATUS_STALE;
    if (s.calib_active) return IMU_STATUS_CALIBRATING;
    if (!s.bias_ready) return IMU_STATUS_BIAS_NOT_READY;
    if (std::fabs(s.cal.status) <= 1.1920929e-7f) return IMU_STATUS_UNCALIBRATED;
    return IMU_STATUS_HEALTHY;
}

void imu_acc_calib_request(int start) {
    if (sensing_links()->armed()) return;
    if (!s.calib_active && start) {
        s.calib_state = ACC_CALIB_RUNNING;
        s.calib_index = 0;
        s.calib_count = 0;
        s.calib_queries = 0;
        // Leftover sums or means from an earlier run would otherwise be added to the new samples.
        std::memset(s.calib_sum, 0, sizeof s.calib_sum);
        console_infof(MOD_IMU, "imu acc calibration started\r\n");
        s.calib_active = 1;
    } else if (s.calib_active && !start) {
        s.calib_active = 0;
    }
}

// Percentage of the current position: 400 of 800 samples give 50. Six-position mode starts again
// at 0 for each position.
int imu_acc_calib_progress() {
    if (s.calib_count == CALIB_SAMPLES) {
        // A finished one-position run reports 100 to four queries; the fifth clears the count and
        // returns 0.
        if (++s.calib_queries >= 5) {
            s.calib_queries = 0;
            s.calib_count = 0;
        }
    }
    return static_cast<int>(static_cast<float>(s.calib_count) / CALIB_SAMPLES * 100.0f);
}

AccCalibState imu_acc_calib_state() {
    return s.calib_state;
}
int imu_acc_calib_active() {
    return s.calib_active;
}

// Gauss-Newton fit of centre and gain per axis, so that the six corrected means lie on a sphere of
// radius one gravity. Six means give just six equations for six unknowns, so they must come from
// distinct orientations.
int imu_acc_fit_six(const vec3_t means[6], vec3_t *offset, vec3_t *scale) {
    // Starts from zero offsets and gains of 1/9.80665, which corresponds to a scale of 1.
    float beta[6] = {0.0f, 0.0f, 0.0f, 0.10197162f, 0.10197162f, 0.10197162f};
    for (int iter = 0; iter < 20; iter++) {
        float js[6] = {};
        float jtj[6][6] = {};
        for (int k = 0; k < 6; k++) {
            const float sv[3] = {means[k].x, means[k].y, means[k].z};
            float jac[6];
            float r = 1.0f;
            for (int j = 0; j < 3; j++) {
                const float d = sv[j] - beta[j];
                jac[j] = 2.0f * beta[j + 3] * beta[j + 3] * d;
                jac[j + 3] = -2.0f * beta[j + 3] * d * d;
                // r is what remains of 1 after the squared, corrected components; jac holds its
                // derivatives.
                r -= beta[j + 3] * beta[j + 3] * d * d;
            }
            for (int a = 0; a < 6; a++) {
                js[a] += jac[a] * r;
                for (int b = 0; b < 6; b++) jtj[a][b] += jac[a] * jac[b];
            }
        }
        // Gaussian elimination without pivoting, then back substitution.
        for (int c = 0; c < 6; c++) {
            for (int r = c + 1; r < 6; r++) {
                // A singular system can divide by zero here; the non-finite result is rejected
                // after the loop.
                const float f = jtj[r][c] / jtj[c][c];
                for (int k = c; k < 6; k++) jtj[r][k] -= f * jtj[c][k];
                js[r] -= f * js[c];
            }
        }
        float delta[6];
        for (int r = 5; r >= 0; r--) {
            float v = js[r];
            for (int k = r + 1; k < 6; k++) v -= jtj[r][k] * delta[k];
            delta[r] = v / jtj[r][r];
        }
        float eps = delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
        // Gain steps are taken relative to the gain, because the gains are far smaller numbers
        // than the offsets.
        for (int j = 3; j < 6; j++) eps += (delta[j] / beta[j]) * (delta[j] / beta[j]);
        for (int j = 0; j < 6; j++) beta[j] -= delta[j];
        if (eps <= 1e-9f) break;
    }
    *scale = {beta[3] * GRAVITY, beta[4] * GRAVITY, beta[5] * GRAVITY};
    *offset = {beta[0] * scale->x, beta[1] * scale->y, beta[2] * scale->z};
    const float sc[3] = {scale->x, scale->y, scale->z};
    const float of[3] = {offset->x, offset->y, offset->z};
    for (int j = 0; j < 3; j++) {
        // Finiteness is tested first, because comparisons with NaN are false and would let it pass
        // the limits.
        if (!std::isfinite(sc[j]) || !std::isfinite(of[j])) return 0;
        if (std::fabs(sc[j] - 1.0f) > 0.1f || std::fabs(of[j]) > 3.5f) return 0;
    }
    return 1;
}
