// Missions: a timed list of up to 1024 tasks that the app uploads over the
// link and starts at a time on the clock it shares with the aircraft.
//
// Regular tasks run one after another: the next one is taken when the
// current one has reported completion (mission_task_done) and its deadline
// is at most 0.2 s away. Extended tasks (types 50 and 51, bytes for the
// external serial devices) fire at their own times whatever the regular
// tasks do. A mission stops on completion, mission_stop, a failsafe level,
// or 0.1 s without the position source its targets need (then it lands).
//
// Everything runs on pilot-main (main-loop module 18, tag MISS).
#pragma once

#include <cstdint>

constexpr int MISSION_ITEMS = 1024;
constexpr int MISSION_ITEM_SIZE = 28;
constexpr int MISSION_EXT_MAX = 10;  // bytes of an extended task
constexpr uint8_t MISSION_TYPE_EXT1 = 50;
constexpr uint8_t MISSION_TYPE_EXT2 = 51;

// What the tasks drive; the mission mode and the device drivers install
// them. Unset entries do nothing (targets) or report ready (position).
struct mission_links_t {
    void (*acc_calib)();                     // type 0
    void (*land_flag)();                     // type 2, before mode 4
    void (*target_pos)(float x, float y);    // m
    void (*target_height)(float h);          // m
    void (*target_yaw)(float deg);           //
    void (*target_vel)(float vx, float vy);  // m/s
    void (*arc)(float cx, float cy, float deg, float s_per_180, int dir, float h);  // h < 0: keep
    void (*ext_send)(int device, const uint8_t *data, int len);                     // device 0 or 1
    int (*position_ok)();  // the targets' position source
    int (*armed)();
    int (*fs_level)();
};
void mission_set_links(const mission_links_t *links);

int mission_init();
void mission_set_count(uint16_t count);
// Returns 1 when stored.
int mission_item_set(uint16_t index, uint8_t type, uint16_t time, const int16_t p[6]);
int mission_item_get(uint16_t index, uint16_t *time, uint8_t *type, int16_t p[6]);
void mission_clear();
void mission_set_status_run(float start_s);
void mission_stop();
void mission_task_done();
void mission_clock_update(float app_s);
void mission_update(float dt);

int mission_running();
uint16_t mission_count();
uint16_t mission_checksum();
float mission_time();
float mission_task_deadline();
float mission_time_left();
float mission_next_ext_time();
uint16_t mission_task_index();
uint16_t mission_ext_index();
uint8_t mission_task_type();
float mission_app_clock();
