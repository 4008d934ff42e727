// Where the telemetry values come from. Modules that are not part of the
// program yet read their resting values here (mode 0, disarmed, no mission,
// no positioning, GPS or vision); each becomes one line when its owner
// lands.
#include <cstring>

#include "control/nav.h"
#include "core/sysfiles.h"
#include "flight/mission.h"
#include "flight/mode_gate.h"
#include "input/rc.h"
#include "link/qvlink.h"
#include "sensing/att.h"
#include "sensing/baro.h"
#include "sensing/batt.h"
#include "sensing/flow.h"
#include "sensing/gps.h"
#include "sensing/imu.h"
#include "sensing/intd.h"
#include "sensing/links.h"
#include "sensing/loc.h"
#include "sensing/mag.h"

void qvlink_telemetry_collect(qvlink_telemetry_t *t) {
    memset(t, 0, sizeof *t);
    t->roll = att_roll();
    t->pitch = att_pitch();
    t->yaw = att_yaw();
    t->vel[0] = nav_vel_x();
    t->vel[1] = nav_vel_y();
    t->vel[2] = nav_vel_z();
    t->pos[0] = nav_pos_rel_x();
    t->pos[1] = nav_pos_rel_y();
    t->height = nav_height();
    t->batt_percent = batt_cap();
    // The battery level in decivolts (0 until the first evaluation).
    t->batt_voltage = static_cast<float>(batt_vol()) / 10.0f;
    t->mode = static_cast<uint8_t>(mode_get());
    t->headfree = rc_get_headfree();
    t->armed = static_cast<uint8_t>(sensing_links()->armed() ? 1 : 0);
    flow_body_velocity(&t->flow_vel[0], &t->flow_vel[1]);
    t->flow_quality = flow_quality();
    t->flow_lost = static_cast<uint8_t>(flow_stale());
    t->link_height = nav_drive(INAV_ALT_REL)   ? nav_alt_rel()
                     : nav_drive(INAV_ALT_LOC) ? nav_alt_loc()
                                               : 0.0f;
    t->imu_status = static_cast<uint8_t>(imu_status());
    t->mag_status = static_cast<uint8_t>(mag_status());
    t->mag_calib_percent = mag_calib_progress();
    t->baro_status = static_cast<uint8_t>(baro_status());
    t->gps_never = static_cast<uint8_t>(gps_ever() ? 0 : 1);
    const gps_sample *g = gps_record();
    t->lat = g->lat;
    t->lon = g->lon;
    t->eph = g->eph;
    t->satellites = g->num_sv;
    t->fix = g->fix;
    t->device_id = sysinfo_device_id();
    t->uwb2_status = 255;
    loc_position(&t->loc_x, &t->loc_y);
    intd_last_message(t->vision, sizeof t->vision);
    t->mission_running = static_cast<uint8_t>(mission_running());
    t->mission_time = mission_time();
    t->mission_items = mission_count();
    t->task_index = mission_task_index();
    t->task_type = mission_task_type();
    t->mission_checksum = mission_checksum();
    t->mission_clock = mission_app_clock();
    // Motor group, calibration progress and vision: not built yet.
}

int qvlink_mission_running() {
    return mission_running();
}

uint16_t qvlink_flow_version() {
    return static_cast<uint16_t>(flow_version());
}

// 2/3: take-off (3, height in cm), land (4, after stopping a mission), or
// any mode with two int32 arguments. Bytes the message does not carry read
// as 0. Sub-commands 20, 25 and 27 are handled in qvlink_control.cpp; the
// others of 20-27 (position and step moves, turns, status light,
// positioning calibration) belong to modules that are not built yet.
void qvlink_flight_command(const uint8_t *payload, int len) {
    uint8_t p[9] = {};
    memcpy(p, payload, static_cast<size_t>(len < 9 ? len : 9));
    int32_t a, b;
    memcpy(&a, p + 1, 4);
    memcpy(&b, p + 5, 4);
    uint8_t what = p[0];
    if (what == MODE_TAKEOFF) {
        set_mode(MODE_TAKEOFF, static_cast<float>(p[1]) / 100.0f, 0.0f);
    } else if (what >= 20 && what <= 27) {
        qvlink_sub_command(payload, len);
    } else {
        if (what == MODE_LAND) mode_mission_stop();
        set_mode(what, static_cast<float>(a), static_cast<float>(b));
    }
}
