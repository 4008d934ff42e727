#include "core/modules.h"

#include <unistd.h>

#include "core/board_clock.h"
#include "core/loop.h"
#include "core/param.h"
#include "core/sysfiles.h"
#include "core/uart.h"
#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "flight/mission.h"
#include "flight/mode_gate.h"
#include "flight/modes.h"
#include "flight/system.h"
#include "input/links.h"
#include "input/link_radio.h"
#include "control/nav.h"
#include "input/rc.h"
#include "input/rf.h"
#include "link/flightlog.h"
#include "link/link_transport.h"
#include "link/qvlink.h"
#include "link/status_light.h"
#include "sensing/att.h"
#include "sensing/baro.h"
#include "sensing/batt.h"
#include "sensing/flow.h"
#include "sensing/gps.h"
#include "sensing/hal.h"
#include "sensing/imu.h"
#include "sensing/intd.h"
#include "sensing/links.h"
#include "sensing/loc.h"
#include "sensing/mag.h"

namespace {

int batt_low_link() {
    return batt_low_power();
}
int batt_level_link() {
    return batt_vol();
}
float batt_level_float() {
    return batt_vol();
}
uint8_t mode_id_link() {
    return static_cast<uint8_t>(mode_get());
}
void motor_test_link(const float values[8], float duration) {
    motor_test(1, duration, values);  // refused while armed
}
void frame_type_link(uint8_t need) {
    motor_set_axis_type(need);
}

// What the lower layers ask of the upper ones, installed once (each
// record keeps the entries its other owners installed).
int links_install() {
    sensing_links_t sensing = *sensing_links();
    sensing.armed = system_is_armed;
    sensing.range_stale = rf_stale;
    sensing.mag_status = mag_status;
    sensing.mag_sample = mag_get;
    sensing.range_height = rf_range;
    sensing_set_links(&sensing);
    input_links_t input = *input_links();
    input.armed = system_is_armed;
    input.motor_test = motor_test_link;
    input.frame_type = frame_type_link;
    input.battery_level = batt_level_float;
    input.mode_id = mode_id_link;
    input_set_links(&input);
    system_set_battery(batt_low_link, batt_level_link);
    nav_set_hover_learner(vel_learned_update);
    return 1;
}

int mission_start() {
    mission_links_t m = {};
    m.armed = system_is_armed;
    m.fs_level = [] { return static_cast<int>(fs_level_get()); };
    m.ext_send = [](int device, const uint8_t *data, int len) {
        if (device == 0) hal_extuart_write(data, len);
    };
    mission_set_links(&m);
    mode_mission_links_t ml = {};
    ml.running = mission_running;
    ml.ended = mission_task_done;
    ml.resumed = nullptr;
    ml.reset_tasks = nullptr;
    modes_set_mission_links(&ml);
    const mode_gate_t gate = {modes_set, modes_current, mission_stop};
    mode_gate_install(&gate);
    input_links_t input = *input_links();
    input.mission_running = mission_running;
    input_set_links(&input);
    return mission_init();
}

void serial_pump_update(float) {
    uart_poll();
}

}  // namespace

// Parameter-registration phase: every module declares its persistent
// values and defaults, then the files are read.
const ModuleStep k_register_steps[] = {
    {"param", param_store_init},  // creates MOTOR__GROUP_NUM
    {"param_calib", param_calib_init},
    {"radio_link", link_radio_register},  // device-table slot 8
    {"log", log_param_init},              // flight-log parameters
    {"nav", nav_reset},
    {"imu", imu_register},  // accelerometer calibration values
    {"att", att_register},  // attitude-estimator defaults
    {"mag", mag_register},  // magnetometer calibration values
    // flight-mode defaults
    {"motor", motor_bind_params},  // motor group count
    {"system", system_register},   // system-state thresholds
    {"param_load", param_load},
    {"param_calib_load", param_calib_load},
    {"usage_load", usage_load},
};

// Module init phase.
const ModuleStep k_init_steps[] = {
    {"link", link_transport_init},  // role and sockets
    {"log", log_init},              // the log's time origin and the console's MSG records
    {"devices", hal_init},          // sensor device table (opens the serial ports first)
    {"imu", imu_init},
    {"mag", mag_init},
    {"baro", baro_init},
    {"rf", rf_init},
    {"gps", gps_init},
    {"motor", motor_init},      // motor groups
    {"cascade", cascade_init},  // attitude, position and velocity controller gains
    {"rc", rc_init},
    {"flow", flow_init},
    {"batt", batt_init},
    {"sysinfo", sysinfo_init},  // device id, version file, run flag
    {"system", system_init},    // disarmed; arming state for the other layers
    {"links", links_install},
    {"modes", modes_init},  // mode table, set_mode, the remote's mode requests
    {"att", att_init},
    {"nav", nav_init},
    {"failsafe", fs_init},
    {"qvlink", qvlink_init},  // channels and streams
    {"mission", mission_start},
    // missions
    {"loc", loc_init},  // local positioning
    {"intd", intd_init},
    // received file chunk list
};

// Every 2 ms cycle, in this order.
const ModuleUpdate k_update_steps[] = {
    {"serial", serial_pump_update},   // one read per open port
    {"radio_link", link_radio_poll},  // co-processor messages of this cycle
    {"imu", imu_update},
    {"mag", mag_update},
    {"baro", baro_update},
    {"rf", rf_update},
    {"gps", gps_update},
    {"flow", flow_update},
    {"loc", loc_update},  // local positioning
    {"rc", rc_update},
    {"intd", intd_update},  // vision module
    {"att", att_update},
    {"ctl_att", ctl_inputs_update_att},  // the controllers' attitude and IMU inputs
    {"batt", batt_update},
    {"link_live", qvlink_link_update},   // heartbeat and online state (system state)
    {"system", system_update},           // attitude-limit and temperature flags
    {"img_trans", img_trans_supervise},  // image-process supervision
    {"nav", nav_update},                 // navigation filter, then the snapshot
    {"ctl_nav", ctl_inputs_update_nav},  // the controllers' navigation inputs
    {"qvlink", qvlink_update},           // received frames, telemetry streams
    {"mission", mission_update},         // task and extended-task scanners
    {"modes", mode_update},              // the current mode's update with the sticks
    {"motor", motor_update},             // mixer and motor frames
    // missions
    {"failsafe", fs_update},
    {"log", log_update},  // flight-log records due this cycle, then the hand-over
    {"status_light", status_light_update},
};

// When the run flag drops, before the main loop ends.
const ModuleStep k_exit_steps[] = {
    {"link", link_transport_exit},  // sockets closed
    {"motor", motor_exit},          // the zero frame is the last one
    {"log", log_exit},              // staged records handed to the log thread
};

const int k_register_count = static_cast<int>(sizeof k_register_steps / sizeof k_register_steps[0]);
const int k_init_count = static_cast<int>(sizeof k_init_steps / sizeof k_init_steps[0]);
const int k_update_count = static_cast<int>(sizeof k_update_steps / sizeof k_update_steps[0]);

void *(*const k_log_thread_entry)(void *) = log_thread_main;

void modules_register_all() {
    for (int i = 0; i < k_register_count; i++) k_register_steps[i].run();
}

void modules_init_all() {
    for (int i = 0; i < k_init_count; i++) k_init_steps[i].run();
}

void modules_update_all(float dt) {
    for (int i = 0; i < k_update_count; i++) k_update_steps[i].update(dt);
}

void modules_exit_all() {
    for (const ModuleStep &s : k_exit_steps)
        if (s.run) s.run();
}

void *modules_log_thread(void *arg) {
    return k_log_thread_entry(arg);
}

int modules_log_finish(int timeout_ms) {
    return log_wait_closed(timeout_ms);
}
