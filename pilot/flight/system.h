// System state (armed, attitude-limit and over-temperature flags), the
// health checks a flight mode demands before it starts, arming, and the
// in-flight failsafe checks that force a landing or an immediate stop.
//
// Measurements come from ctl_inputs(); the battery module installs its
// low-power flag and level with system_set_battery. Every failsafe
// reaction is a mode change through set_mode (mode_gate.h).
//
//     if (checks(CHECK_ATT | CHECK_DISARM)) arm(1);
#pragma once

#include <cstdint>

enum CheckBit : uint16_t {
    CHECK_ATT = 0x001,
    CHECK_POS = 0x002,
    CHECK_POS_ABS = 0x004,
    CHECK_POS_LOC = 0x008,
    CHECK_POS_REL = 0x010,
    CHECK_ALT = 0x020,
    CHECK_ALT_ABS = 0x040,
    CHECK_ALT_LOC = 0x080,
    CHECK_ALT_REL = 0x100,
    CHECK_ARM = 0x200,
    CHECK_DISARM = 0x400,
};

// Failsafe levels: the highest raised since the last disarm.
enum FsLevel : uint8_t {
    FS_NONE = 0,
    FS_LOW_BATT = 3,
    FS_HIGH_TEMP = 4,
};

int system_register();
int system_init();
void system_update(float dt);

// 1 when every requested check passes; else 0 after the INFO line of the
// first that failed (tag CON).
int checks(uint16_t mask);
// arm(0) disarms; arm(1) arms unless the attitude is beyond its limit or
// the battery is low. Returns the armed state afterwards.
int arm(int on);
int system_is_armed();
int system_att_limit();
int system_high_temp();
uint32_t system_device_id();

// Battery module hooks: low-power flag and the level printed by LOW_BATT.
void system_set_battery(int (*low_power)(), int (*level)());
// Link liveness, run first in system_update (the link installs it).
void system_set_link_update(void (*update)(float dt));

int fs_init();
void fs_update(float dt);
uint8_t fs_level_get();
// Raises the level when `level` is above the current one; returns 1 then.
int fs_raise(uint8_t level);
void fs_set_att_limit_enable(int on);
void fs_set_collision_enable(int on);
float fs_collision_magnitude();
