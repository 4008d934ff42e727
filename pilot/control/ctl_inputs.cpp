/*
 * Keeps the single measurement record that the control layer reads and refreshes it in two halves.
 * ctl_inputs_update_att copies the attitude estimate and the IMU state, while
 * ctl_inputs_update_nav passes the record to a replaceable fill function, by default one that
 * copies the navigation snapshot. Both fills defined here leave the attitude half alone, so either
 * half can be updated without the other.
 */
#include "control/ctl_inputs.h"

#include <cstring>

#include "control/nav.h"
#include "sensing/att.h"
#include "sensing/imu.h"

namespace {
ctl_inputs_t g_inputs;
}  // namespace

// Clears all four source slots, the unused slot 0 included; attitude and IMU fields stay as they
// are.
void ctl_nav_fill_none(ctl_inputs_t *in) {
    for (int s = 0; s < CTL_SRC_COUNT; s++) {
        in->pos_x[s] = in->pos_y[s] = in->alt[s] = 0.0f;
        in->pos_valid[s] = in->alt_valid[s] = 0;
    }
    in->vel_body_x = in->vel_body_y = in->vz = 0.0f;
    in->ground_ref = 0.0f;
    in->acc = vec3_t{0.0f, 0.0f, 0.0f};
}

namespace {

// From the navigation state's snapshot.
void nav_fill_snapshot(ctl_inputs_t *in) {
    NavSnapshot s;
    nav_snapshot(&s);
    in->pos_x[CTL_SRC_ABS] = s.v[NAV_POS_ABS_X];
    in->pos_y[CTL_SRC_ABS] = s.v[NAV_POS_ABS_Y];
    in->pos_x[CTL_SRC_LOC] = s.v[NAV_POS_LOC_X];
    in->pos_y[CTL_SRC_LOC] = s.v[NAV_POS_LOC_Y];
    in->pos_x[CTL_SRC_REL] = s.v[NAV_POS_REL_X];
    in->pos_y[CTL_SRC_REL] = s.v[NAV_POS_REL_Y];
    in->alt[CTL_SRC_ABS] = s.v[NAV_ALT_ABS];
    in->alt[CTL_SRC_LOC] = s.v[NAV_ALT_LOC];
    in->alt[CTL_SRC_REL] = s.v[NAV_ALT_REL];
    in->pos_valid[CTL_SRC_ABS] = s.flags[NAV_FLAG_POS_ABS];
    in->pos_valid[CTL_SRC_LOC] = s.flags[NAV_FLAG_POS_LOC];
    in->pos_valid[CTL_SRC_REL] = s.flags[NAV_FLAG_POS_REL];
    in->alt_valid[CTL_SRC_ABS] = s.flags[NAV_FLAG_ALT_ABS];
    in->alt_valid[CTL_SRC_LOC] = s.flags[NAV_FLAG_ALT_LOC];
    in->alt_valid[CTL_SRC_REL] = s.flags[NAV_FLAG_ALT_REL];
    in->vel_body_x = s.v[NAV_VEL_FWD];
    in->vel_body_y = s.v[NAV_VEL_RIGHT];
    in->vz = s.v[NAV_VEL_Z];
    // The ground reference is not part of the snapshot, so it is fetched on its own.
    in->ground_ref = nav_ground_ref();
    in->acc = vec3_t{s.v[NAV_ACC_X], s.v[NAV_ACC_Y], s.v[NAV_ACC_Z]};
}

// Never null, because ctl_set_nav_fill swaps null for the default; ctl_inputs_update_nav therefore
// calls it unchecked.
CtlNavFill g_nav_fill = nav_fill_snapshot;

}  // namespace

ctl_inputs_t *ctl_inputs() {
    return &g_inputs;
}

void ctl_set_nav_fill(CtlNavFill fill) {
    g_nav_fill = fill ? fill : nav_fill_snapshot;
}

void ctl_inputs_update_att(float) {
    att_record_t att;
    att_get_record(&att);
    g_inputs.roll = att.roll;
    g_inputs.pitch = att.pitch;
    g_inputs.yaw = att.yaw;
    g_inputs.gyro = att.rate;
    // The angles above are copied even when this is 0, so readers have to look at it.
    g_inputs.att_valid = att.valid;
    g_inputs.imu_temp = imu_temp();
    g_inputs.imu_fault = imu_data_stale() ? 1 : 0;
}

void ctl_inputs_update_nav(float) {
    g_nav_fill(&g_inputs);
}
