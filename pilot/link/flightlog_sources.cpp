// What the flight-log records carry, field by field in format order.
// Sources that are not part of the program yet (missions,
// magnetometer, GPS, positioning, vision, trick modes, the controllers'
// source selection) are written as zeros; each becomes one line when its
// owner lands.
#include <cmath>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "control/nav.h"
#include "flight/mode_gate.h"
#include "flight/system.h"
#include "input/rc.h"
#include "input/rf.h"
#include "link/flightlog.h"
#include "link/flightlog_records.h"
#include "link/qvlink.h"
#include "sensing/att.h"
#include "sensing/baro.h"
#include "sensing/batt.h"
#include "sensing/flow.h"
#include "sensing/gps.h"
#include "sensing/imu.h"
#include "sensing/intd.h"
#include "sensing/hal.h"
#include "sensing/links.h"
#include "sensing/loc.h"
#include "sensing/mag.h"

namespace {

void put3(float *v, vec3_t a) {
    v[0] = a.x;
    v[1] = a.y;
    v[2] = a.z;
}

// Slots follow the ATT labels: angle targets, rate targets, then measured values. a.yaw goes out
// twice, as yc and as yrel.
void fill_att(float *v) {
    att_get_angle_targets(&v[0], &v[1], &v[2]);
    att_get_rate_targets(&v[3], &v[4], &v[5]);
    att_record_t a;
    att_get_record(&a);
    v[6] = a.roll;
    v[7] = a.pitch;
    v[8] = a.yaw;
    put3(v + 9, a.rate);
    v[12] = a.yaw_raw;
    v[13] = a.yaw;
}

// v[9], the mode column, is not written here. As in the other fill functions, a slot left alone
// keeps the caller's value, so the array has to be zeroed beforehand for that column to log as 0.
void fill_alt(float *v, const NavSnapshot &s) {
    v[0] = alt_get_target(CTL_SRC_ABS);
    v[1] = s.v[NAV_ALT_ABS];
    v[2] = nav_ground_ref();
    v[3] = alt_get_target(CTL_SRC_LOC);
    v[4] = s.v[NAV_ALT_LOC];
    v[5] = alt_get_target(CTL_SRC_REL);
    v[6] = s.v[NAV_ALT_REL];
    v[7] = vel_get_z_target();
    v[8] = s.v[NAV_VEL_Z];
}

void fill_pos(float *v, const NavSnapshot &s) {
    const int idx[3][2] = {{NAV_POS_ABS_X, NAV_POS_ABS_Y},
                           {NAV_POS_LOC_X, NAV_POS_LOC_Y},
                           {NAV_POS_REL_X, NAV_POS_REL_Y}};
    const CtlSource src[3] = {CTL_SRC_ABS, CTL_SRC_LOC, CTL_SRC_REL};
    // Each source owns four slots, target x and y, then current x and y: for k = 1 the targets go
    // to v[4] and v[5] and the position to v[6] and v[7]. The rows of idx and the entries of src
    // must stay in the same order. v[12] is left alone.
    for (int k = 0; k < 3; k++) {
        pos_get_target(src[k], &v[4 * k], &v[4 * k + 1]);
        v[4 * k + 2] = s.v[idx[k][0]];
        v[4 * k + 3] = s.v[idx[k][1]];
    }
}

void fill_vel(float *v, const NavSnapshot &s) {
    // v[0] and v[1], labelled vntx and vnty, are left alone, as is v[10].
    v[2] = s.v[NAV_VEL_X];
    v[3] = s.v[NAV_VEL_Y];
    vel_get_xy_targets(&v[4], &v[5]);
    v[6] = s.v[NAV_VEL_FWD];
    v[7] = s.v[NAV_VEL_RIGHT];
    // The speeds are the lengths of the pairs above, so v[4] to v[7] must be filled first; a
    // target of 3 and 4 gives 5.
    v[8] = std::hypot(v[4], v[5]);
    v[9] = std::hypot(v[6], v[7]);
}

void fill_pid(float *v, CtlPid which) {
    const Pid *p = cascade_pid(which);
    // Without a controller the ten slots keep the caller's values.
    if (!p) return;
    // This is the order named by the PIDR labels in the record table, with the gains last.
    const float f[10] = {p->error, p->p_term,       p->integrator, p->i_step, p->d_term,
                         p->out,   p->out_filtered, p->kp,         p->ki,     p->kd};
    for (int i = 0; i < 10; i++) v[i] = f[i];
}

void fill_nav(uint8_t type, float *v, const NavSnapshot &s) {
    switch (type) {
        case LOG_NAV1:
            // v needs room for NAV_FLAG_COUNT values; log_pack reads 12 of them for this row.
            for (int i = 0; i < NAV_FLAG_COUNT; i++) v[i] = s.flags[i];
            break;
        case LOG_NAV2: {
            const int idx[9] = {NAV_POS_ABS_X, NAV_POS_ABS_Y, NAV_ALT_ABS,
                                NAV_POS_LOC_X, NAV_POS_LOC_Y, NAV_ALT_LOC,
                                NAV_POS_REL_X, NAV_POS_REL_Y, NAV_ALT_REL};
            for (int i = 0; i < 9; i++) v[i] = s.v[idx[i]];
            break;
        }
        case LOG_NAV3:
            for (int i = 0; i < 3; i++) {
                // Relies on the X, Y and Z constants of each group being consecutive: i = 2 has to
                // land on the Z entry.
                v[i] = s.v[NAV_ACC_RAW_X + i];
                v[3 + i] = s.v[NAV_ACC_X + i];
                v[6 + i] = s.v[NAV_BIAS_X + i];
            }
            break;
        // ALT, POS and VEL also pass through here from log_source_fill, already filled, so this
        // branch must leave v untouched.
        default:
            break;
    }
}

void fill_sensors(uint8_t type, float *v) {
    switch (type) {
        case LOG_IMU:
            put3(v, imu_acc_filt());
            put3(v + 3, imu_gyro());
            v[6] = imu_temp();
            v[7] = imu_tf();
            v[8] = imu_tt();
            v[9] = imu_tsd();
            v[10] = imu_gzsd();
            break;
        case LOG_BARO:
            v[0] = baro_temp();
            v[1] = baro_pressure();
            v[2] = baro_alt();
            v[3] = baro_altf();
            v[4] = baro_vel();
            v[5] = baro_velf();
            v[6] = baro_vsd();
            break;
        case LOG_BAT:
            v[0] = batt_adcr();
            v[1] = batt_volr();
            v[2] = batt_vol();
            v[3] = batt_volf();
            v[4] = batt_cap();
            break;
        case LOG_RF:
            v[0] = rf_valid();
            v[1] = rf_range();
            // Range times tilt factor: 2.0 with a factor of 0.9 is logged as 1.8, beside the plain
            // range in v[1].
            v[2] = rf_range() * rf_tilt_factor();
            v[3] = rf_rate();
            v[4] = rf_tilt_factor();
            break;
        case LOG_FLOW:
            flow_scaled(&v[0], &v[1]);
            flow_delayed_rates(&v[2], &v[3]);
            flow_body_velocity(&v[4], &v[5]);
            flow_position(&v[6], &v[7]);
            v[8] = flow_height_used();
            v[9] = flow_quality();
            break;
        case LOG_APRIL: {
            // dist and dflag belong to a serial position module that is not
            // probed (0). Headings above 180 are written minus 360.
            const intd_tag_t *t = intd_tag();
            // 270 becomes -90, while exactly 180 stays. Only one turn is taken off, so an
            // unwrapped 600 is written as 240.
            auto h = [](float d) { return d > 180.0f ? d - 360.0f : d; };
            v[2] = t->x;
            v[3] = t->y;
            v[4] = t->z;
            v[5] = h(t->yaw);
            v[6] = h(t->yaw_s);
            v[7] = h(t->yaw_unwrapped);
            v[8] = t->id;
            v[9] = t->mode;
            v[10] = static_cast<float>(t->pos_count);
            v[11] = static_cast<float>(t->yaw_count);
            break;
        }
        case LOG_MAG: {
            vec3_t m;
            mag_get(&m);
            put3(v, m);
            att_record_t a;
            att_get_record(&a);
            // v[3] and v[4] are left alone; this yaw comes from the attitude record, not from
            // mag_get.
            v[5] = a.mag_yaw;
            break;
        }
        case LOG_GPS: {
            const gps_sample *g = gps_record();
            v[0] = g->eph;
            v[1] = g->vd;
            v[2] = g->vn;
            v[3] = g->ve;
            v[4] = g->cog;
            v[5] = g->num_sv;
            v[6] = g->fix;
            break;
        }
        case LOG_LOC:
            loc_position(&v[0], &v[1]);
            v[2] = loc_height();
            loc_body_velocity(&v[3], &v[4]);
            v[5] = loc_vz();
            v[6] = loc_yaw();
            v[7] = static_cast<float>(loc_yaw_valid());
            // Status 1 means stale, and an age equal to the limit already counts as stale.
            v[8] = loc_stale_time() >= LOC_STALE_S ? 1.0f : 0.0f;
            v[9] = loc_vz_variance();
            break;
        case LOG_UWB: {
            // px..pz, pxf..pzf, vxf..vzf, ex..ez; sd, time, dt belong to a
            // second module that is not probed (0).
            float raw[6];
            // raw carries two groups: its first three values go to px..pz and its last three to
            // ex..ez. The six values that lie between them in the row are written straight into v.
            hal_uwb_raw(raw, v + 3, v + 6);
            for (int i = 0; i < 3; i++) {
                v[i] = raw[i];
                v[9 + i] = raw[3 + i];
            }
            break;
        }
        case LOG_SENS:
            // The index, not the order of these lines, picks the label. v[4], the flow column, is
            // not written.
            v[0] = imu_sample_age();
            v[2] = baro_age();
            v[3] = rf_valid_age();
            v[1] = mag_age();
            v[5] = gps_age();
            v[6] = loc_stale_time();
            break;
        default:
            break;
    }
}

void fill_control(uint8_t type, float *v) {
    switch (type) {
        case LOG_RCI: {
            StickCommand c;
            rc_get_command(&c);
            // Slots 0 to 4 (r1 to r5) are left alone; the unscaled sticks go under l1 to l4 and
            // the scaled ones under roll to thr.
            v[5] = c.roll_unscaled;
            v[6] = c.pitch_unscaled;
            v[7] = c.yaw_unscaled;
            v[8] = c.throttle_unscaled;
            v[9] = c.roll;
            v[10] = c.pitch;
            v[11] = c.yaw;
            v[12] = c.throttle;
            break;
        }
        case LOG_RCO:
            // The commands belong in v[0] to v[3] and the outputs start at v[4], as the RCO labels
            // are laid out.
            motor_get_commands(v);
            motor_outputs_by_slot(v + 4);
            break;
        case LOG_AHRS: {
            att_record_t a;
            att_get_record(&a);
            att_gain_state_t g = att_get_gain_state();
            v[0] = a.roll;
            v[1] = a.pitch;
            // v[2] to v[5] are left alone, so the bias starts at slot 6.
            put3(v + 6, imu_gyro_bias());
            v[9] = g.kp_acc;
            v[10] = g.ki_acc;
            v[11] = g.settle;
            v[12] = g.mode;
            break;
        }
        case LOG_SYS:
            v[0] = static_cast<float>(log_source_mode());
            v[1] = fs_level_get();
            v[3] = qvlink_heart_rate();
            v[4] = fs_collision_magnitude();
            break;
        case LOG_PIDVX:
            fill_pid(v, PID_VX);
            break;
        case LOG_PIDVY:
            fill_pid(v, PID_VY);
            break;
        default:
            break;
    }
}

}  // namespace

// Returns 1 for a type handled here, even when some of its columns stay unwritten, and 0 with v
// untouched for the others. A 1 therefore does not mean that the whole row was filled. Room for
// LOG_MAX_FIELDS values covers the longest row.
int log_source_fill(uint8_t type, float *v) {
    NavSnapshot s;
    switch (type) {
        case LOG_ATT:
            fill_att(v);
            return 1;
        case LOG_ALT:
        case LOG_POS:
        case LOG_VEL:
        case LOG_NAV1:
        case LOG_NAV2:
        case LOG_NAV3:
            // Taken once per record, so the columns read from it all belong to one snapshot.
            nav_snapshot(&s);
            if (type == LOG_ALT) fill_alt(v, s);
            if (type == LOG_POS) fill_pos(v, s);
            if (type == LOG_VEL) fill_vel(v, s);
            fill_nav(type, v, s);
            return 1;
        case LOG_IMU:
        case LOG_BARO:
        case LOG_BAT:
        case LOG_RF:
        case LOG_FLOW:
        case LOG_APRIL:
        case LOG_MAG:
        case LOG_GPS:
        case LOG_LOC:
        case LOG_UWB:
        case LOG_SENS:
            fill_sensors(type, v);
            return 1;
        case LOG_RCI:
        case LOG_RCO:
        case LOG_AHRS:
        case LOG_SYS:
        case LOG_PIDVX:
        case LOG_PIDVY:
            fill_control(type, v);
            return 1;
        default:
            return 0;  // zeros until its source exists
    }
}

int log_source_armed() {
    return sensing_links()->armed() ? 1 : 0;
}

// Also supplies the mode column of SYS through fill_control.
int log_source_mode() {
    return mode_get();
}
