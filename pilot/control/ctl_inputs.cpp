#include "control/ctl_inputs.h"

#include <cstring>

#include "sensing/att.h"
#include "sensing/imu.h"

namespace {

ctl_inputs_t g_inputs;

void nav_fill_none(ctl_inputs_t *in) {
    for (int s = 0; s < CTL_SRC_COUNT; s++) {
        in->pos_x[s] = in->pos_y[s] = in->alt[s] = 0.0f;
        in->pos_valid[s] = in->alt_valid[s] = 0;
    }
    in->vel_body_x = in->vel_body_y = in->vz = 0.0f;
    in->ground_ref = 0.0f;
    in->acc = vec3_t{0.0f, 0.0f, 0.0f};
}

CtlNavFill g_nav_fill = nav_fill_none;

}  // namespace

ctl_inputs_t *ctl_inputs() {
    return &g_inputs;
}

void ctl_set_nav_fill(CtlNavFill fill) {
    g_nav_fill = fill ? fill : nav_fill_none;
}

void ctl_inputs_update_att(float) {
    att_record_t att;
    att_get_record(&att);
    g_inputs.roll = att.roll;
    g_inputs.pitch = att.pitch;
    g_inputs.yaw = att.yaw;
    g_inputs.gyro = att.rate;
    g_inputs.att_valid = att.valid;
    g_inputs.imu_temp = imu_temp();
    g_inputs.imu_fault = imu_data_stale() ? 1 : 0;
}

void ctl_inputs_update_nav(float) {
    g_nav_fill(&g_inputs);
}
