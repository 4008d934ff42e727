// Where the telemetry values come from. Modules that are not part of the
// program yet read their resting values here (zero, disarmed, no mission);
// each becomes one line when its owner lands.
#include "core/sysfiles.h"
#include "link/qvlink.h"
#include "sensing/att.h"
#include "sensing/baro.h"
#include "sensing/imu.h"

#include <cstring>

void qvlink_telemetry_collect(qvlink_telemetry_t *t) {
    memset(t, 0, sizeof *t);
    t->roll = att_roll();
    t->pitch = att_pitch();
    t->yaw = att_yaw();
    // Navigation snapshot, flight mode, battery, head-free, arming,
    // positioning, motor group, GPS, optical flow, calibration progress,
    // vision and missions: their modules are not built yet.
    t->imu_status = static_cast<uint8_t>(imu_status());
    t->baro_status = static_cast<uint8_t>(baro_status());
    t->gps_never = 1;
    t->device_id = sysinfo_device_id();
    t->uwb2_status = 255;
}

int qvlink_mission_running() {
    return 0;
}

uint16_t qvlink_flow_version() {
    return 0;
}

void qvlink_flight_command(const uint8_t *, int) {
    // The mode manager is not part of the program yet: nothing to change.
}
