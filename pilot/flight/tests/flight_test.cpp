// System state, health checks, arming and the failsafe checks, driven
// through the input record the way the cycle fills it; mode changes are
// recorded through the mode gate, console lines through the log sink, and
// the usage counters are read back from the file the storage worker wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/ctl_inputs.h"
#include "core/board.h"
#include "core/console.h"
#include "core/io_worker.h"
#include "core/sysfiles.h"
#include "flight/mode_gate.h"
#include "flight/system.h"
#include "test_root.h"

namespace {

// The gate, sink, battery and stop hooks are plain function pointers that cannot carry captures,
// so what they record and return lives in these globals. SetUp resets them, which keeps one test's
// lines and modes out of the next.
std::vector<std::string> g_lines;
std::vector<int> g_modes;
int g_current = MODE_STABILIZE;
int g_mission_stops = 0;
int g_low = 0;
int g_level = 0;

void sink(uint8_t, const char *line) {
    g_lines.emplace_back(line);
}
// Accepts the request but leaves g_current alone and disarms nothing. After a recorded landing or
// stop the code under test still sees the old mode and an armed system, so repeated requests
// become visible.
int record_set_mode(int id, float, float) {
    g_modes.push_back(id);
    return 1;
}
int current_mode() {
    return g_current;
}
void record_mission_stop() {
    g_mission_stops++;
}
int batt_low() {
    return g_low;
}
int batt_level() {
    return g_level;
}
int no_spawn(const char *const[]) {
    return 0;
}

// Counts lines that contain the text, not occurrences, so a line holding it twice adds one.
int count(const std::string &needle) {
    int n = 0;
    for (const std::string &l : g_lines)
        if (l.find(needle) != std::string::npos) n++;
    return n;
}

class Flight : public ::testing::Test {
  protected:
    // The sink and hooks go in before the init calls. Lines printed during init stay in g_lines
    // because the clear comes earlier, so tests that read index 0 clear the log again first.
    void SetUp() override {
        console_init();
        console_set_log_sink(sink);
        board_set_spawn_hook(no_spawn);
        g_lines.clear();
        g_modes.clear();
        g_current = MODE_STABILIZE;
        g_mission_stops = 0;
        g_low = 0;
        g_level = 0;
        const mode_gate_t gate = {record_set_mode, current_mode, record_mission_stop};
        mode_gate_install(&gate);
        system_set_battery(batt_low, batt_level);
        ctl_inputs_t *in = ctl_inputs();
        *in = ctl_inputs_t{};
        // Baseline that can be armed: valid attitude, zero tilt and a moderate temperature. Each
        // test then spoils one value at a time.
        in->att_valid = 1;
        in->imu_temp = 40.0f;
        system_register();
        system_init();
        fs_init();
    }
    void TearDown() override {
        console_set_log_sink(nullptr);
        mode_gate_install(nullptr);
        system_set_battery(nullptr, nullptr);
    }
    // Runs the state and failsafe steps for `seconds` of 2 ms cycles;
    // returns the cycles run until `stop` held (or all of them).
    int cycles(float seconds, bool (*stop)() = nullptr) {
        // Adding 0.5 rounds to the nearest cycle, so a quotient just under a whole number does not
        // lose one: 0.01 s gives 5 cycles and 5 s gives 2500.
        const int n = static_cast<int>(seconds / 0.002f + 0.5f);
        for (int i = 0; i < n; i++) {
            system_update(0.002f);
            fs_update(0.002f);
            // Tested after both steps, so the returned count includes the cycle in which the
            // condition became true.
            if (stop && stop()) return i + 1;
        }
        return n;
    }
    // Clears the log after arming so that g_lines[0] is the first line of the flight itself. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void armed() {
        ASSERT_EQ(arm(1), 1);
        g_lines.clear();
    }
};

TEST_F(Flight, ChecksRunInOrderAndPrintTheFirstFailure) {
    struct Case {
        const char *name;
        uint16_t mask;
        int pos_rel, alt_abs, att_valid, imu_fault, armed;
        int result;
        const char *line;
    };
    // Masks combine single checks: 0x401 is 0x400 (must be disarmed) plus 0x001 (attitude valid).
    // Rows with several failing conditions pin the order. For 0x052 position and altitude are both
    // missing and only the POS line may appear; for 0x201 attitude is reported ahead of arming.
    const Case cases[] = {
        {"level, disarmed, healthy", 0x401, 0, 0, 1, 0, 0, 1, nullptr},
        {"the same armed", 0x401, 0, 0, 1, 0, 1, 0, "[CON]DISARM check failed\r\n"},
        {"arm check disarmed", 0x240, 0, 1, 1, 0, 0, 0, "[CON]ARM check failed\r\n"},
        {"no position", 0x250, 0, 1, 1, 0, 1, 0, "[CON]POS_REL check failed\r\n"},
        {"position before altitude", 0x052, 0, 0, 1, 0, 1, 0, "[CON]POS check failed\r\n"},
        {"altitude before attitude", 0x041, 1, 0, 0, 0, 0, 0, "[CON]ALT_ABS check failed\r\n"},
        {"IMU fault before attitude", 0x001, 0, 0, 0, 1, 0, 0, "[CON]IMU device check failed\r\n"},
        {"attitude not valid", 0x001, 0, 0, 0, 0, 0, 0, "[CON]ATT check failed\r\n"},
        {"attitude before arming", 0x201, 0, 0, 0, 0, 0, 0, "[CON]ATT check failed\r\n"},
        {"take-off mask passes", 0x441, 0, 1, 1, 0, 0, 1, nullptr},
        {"position hold passes", 0x250, 1, 1, 1, 0, 1, 1, nullptr},
        {"any altitude", 0x020, 0, 1, 1, 0, 0, 1, nullptr},
        {"local altitude missing", 0x080, 0, 1, 1, 0, 0, 0, "[CON]ALT_LOC check failed\r\n"},
        {"range altitude missing", 0x100, 0, 1, 1, 0, 0, 0, "[CON]ALT_REL check failed\r\n"},
        {"absolute position missing", 0x004, 1, 1, 1, 0, 0, 0, "[CON]POS_ABS check failed\r\n"},
        {"local position missing", 0x008, 1, 1, 1, 0, 0, 0, "[CON]POS_LOC check failed\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctl_inputs_t *in = ctl_inputs();
        // The record survives from row to row, so all four varied fields are rewritten each time.
        // The sources not listed here stay invalid from SetUp.
        in->pos_valid[CTL_SRC_REL] = static_cast<uint8_t>(c.pos_rel);
        in->alt_valid[CTL_SRC_ABS] = static_cast<uint8_t>(c.alt_abs);
        in->att_valid = static_cast<uint8_t>(c.att_valid);
        in->imu_fault = static_cast<uint8_t>(c.imu_fault);
        arm(c.armed);
        // Must follow arm(), whose own console lines would otherwise be counted as output of
        // checks().
        g_lines.clear();
        EXPECT_EQ(checks(c.mask), c.result);
        if (c.line) {
            // Exactly one line shows that checking ends at the first failure; the size is asserted
            // before the element is read.
            ASSERT_EQ(g_lines.size(), 1u);
            EXPECT_EQ(g_lines[0], c.line);
        } else {
            EXPECT_TRUE(g_lines.empty());
        }
    }
}

TEST_F(Flight, ArmingIsRefusedTiltedOrOnLowPower) {
    ctl_inputs()->roll = 61.0f;
    system_update(0.002f);
    EXPECT_EQ(arm(1), 0);
    EXPECT_EQ(g_lines.back(), "[SYS]att limit\r\n");
    ctl_inputs()->roll = 0.0f;
    // A negative angle on the other axis shows that the limit applies to the size of the tilt.
    // With 61 refused and 59 accepted below, the limit lies between them.
    ctl_inputs()->pitch = -61.0f;
    system_update(0.002f);
    EXPECT_EQ(arm(1), 0);
    ctl_inputs()->pitch = 59.0f;
    system_update(0.002f);
    g_low = 1;
    EXPECT_EQ(arm(1), 0);
    EXPECT_EQ(g_lines.back(), "[SYS]batt low power\r\n");
    g_low = 0;
    EXPECT_EQ(arm(1), 1);
    EXPECT_EQ(g_lines.back(), "[SYS]armed\r\n");
    // The return value is the resulting armed state, not success: a completed disarm gives 0, just
    // like a refused arming.
    EXPECT_EQ(arm(0), 0);
    EXPECT_EQ(g_lines.back(), "[SYS]disarm\r\n");
}

TEST_F(Flight, LowBatteryAndHighTemperatureLandOnce) {
    armed();
    g_low = 1;
    g_level = 68;
    // The battery stays low for all 2500 cycles, yet one line, one landing and one mission stop
    // are expected, because the action belongs to the rise in level.
    cycles(5.0f);
    EXPECT_EQ(count("[FS]LOW_BATT 68\r\n"), 1);
    EXPECT_EQ(g_modes, std::vector<int>({MODE_LAND}));
    EXPECT_EQ(g_mission_stops, 1);
    EXPECT_EQ(fs_level_get(), FS_LOW_BATT);

    // Temperature is a higher level: one more landing, then nothing.
    ctl_inputs()->imu_temp = 85.0f;
    cycles(5.0f);
    EXPECT_EQ(count("[FS]HIGH TEMP\r\n"), 1);
    EXPECT_EQ(g_modes, std::vector<int>({MODE_LAND, MODE_LAND}));
    EXPECT_EQ(fs_level_get(), FS_HIGH_TEMP);
    EXPECT_EQ(system_high_temp(), 1);

    // Levels only rise: a low battery after a high temperature says nothing.
    g_low = 0;
    cycles(2.0f);
    g_low = 1;
    cycles(2.0f);
    EXPECT_EQ(count("LOW_BATT"), 1);

    // Disarmed the level resets; armed again both may fire once more.
    arm(0);
    // The level is reset by the failsafe step, not by arm(0) itself, so a few disarmed cycles must
    // run before it is read.
    cycles(0.01f);
    EXPECT_EQ(fs_level_get(), FS_NONE);
    ctl_inputs()->imu_temp = 40.0f;
    // Arming is refused on low power, so the battery has to recover before the second flight.
    // armed() also clears the log, which makes the count of 1 below belong to that flight alone.
    g_low = 0;
    armed();
    g_low = 1;
    cycles(2.0f);
    EXPECT_EQ(count("[FS]LOW_BATT 68\r\n"), 1);
}

TEST_F(Flight, AttitudeLimitStopsWithinItsPeriod) {
    armed();
    cycles(0.037f);  // somewhere inside a period
    ctl_inputs()->roll = 65.0f;
    // The wait is bounded by the 0.1 s check period, or 50 cycles, wherever in the period the tilt
    // began. The small slack absorbs float rounding.
    const int n = cycles(0.5f, [] { return !g_modes.empty(); });
    EXPECT_LE(n * 0.002f, 0.1f + 1e-6f);
    ASSERT_FALSE(g_modes.empty());
    EXPECT_EQ(g_modes[0], MODE_STOP);
    EXPECT_EQ(g_lines[0], "[FS]ATT LIMIT\r\n");
    EXPECT_EQ(g_mission_stops, 1);

    // The roll is still 65 degrees, so the silence that follows comes from the switch alone.
    fs_set_att_limit_enable(0);
    g_modes.clear();
    cycles(0.5f);
    EXPECT_TRUE(g_modes.empty());
    fs_set_att_limit_enable(1);
}

TEST_F(Flight, CollisionStopsExceptInTakeOff) {
    struct Case {
        const char *name;
        vec3_t acc;
        int mode;
        int enabled;
        bool stop;
    };
    // The magnitude decides, not a single axis: (20, -20, 15) gives sqrt(1025), about 32.02, which
    // is over 30 although no axis is.
    const Case cases[] = {
        {"40 m/s2 bump", {0.0f, 40.0f, 0.0f}, MODE_POSHOLD, 1, true},
        {"three axes above 30", {20.0f, -20.0f, 15.0f}, MODE_ALTHOLD, 1, true},
        {"29 m/s2 is no collision", {0.0f, 0.0f, 29.0f}, MODE_POSHOLD, 1, false},
        {"none in take-off", {40.0f, 0.0f, 0.0f}, MODE_TAKEOFF, 1, false},
        {"check switched off", {40.0f, 0.0f, 0.0f}, MODE_FLIP, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without a stop skip the arm(0) at the end of the loop, so arm(1) must also return 1
        // when already armed.
        armed();
        g_modes.clear();
        g_current = c.mode;
        fs_set_collision_enable(c.enabled);
        cycles(0.013f);
        ctl_inputs()->acc = c.acc;
        const int n = cycles(0.2f, [] { return !g_modes.empty(); });
        // Acceleration and switch are restored before the checks, since the early continue would
        // otherwise carry them into the next row.
        ctl_inputs()->acc = vec3_t{0, 0, 0};
        fs_set_collision_enable(1);
        if (!c.stop) {
            EXPECT_TRUE(g_modes.empty());
            EXPECT_EQ(count("COLLISION"), 0);
            continue;
        }
        EXPECT_LE(n * 0.002f, 0.02f + 1e-6f);
        ASSERT_EQ(g_modes.size(), 1u);
        EXPECT_EQ(g_modes[0], MODE_STOP);
        char want[64];
        const vec3_t a = c.acc;
        snprintf(want, sizeof want, "[FS]COLLISION %3.3f(%3.3f,%3.3f,%3.3f)\r\n",
                 static_cast<double>(std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z)),
                 static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.z));
        EXPECT_EQ(g_lines.at(0), want);
        // Disarming and running five cycles drops the failsafe level, without which the next row's
        // collision would not count as a rise.
        arm(0);
        cycles(0.01f);
    }
}

TEST_F(Flight, OneFailureCountedAfterAStopAtTheNextDisarmedCycle) {
    ASSERT_EQ(io_worker_start(), 1);
    int arm0 = 0, fail0 = 0;
    // The counters are compared with this starting reading rather than with zero, so earlier use
    // does not matter.
    usage_get(&arm0, &fail0);
    armed();
    ctl_inputs()->acc = vec3_t{0.0f, 0.0f, 40.0f};
    cycles(0.1f);  // the stop is requested each period while nothing disarms
    ctl_inputs()->acc = vec3_t{0.0f, 0.0f, 0.0f};
    EXPECT_GE(g_modes.size(), 2u);
    int arm1 = 0, fail1 = 0;
    usage_get(&arm1, &fail1);
    EXPECT_EQ(fail1, fail0);  // nothing counted while armed
    arm(0);
    // Several stops were requested in the flight, but 500 disarmed cycles may add only one
    // failure.
    cycles(1.0f);
    usage_get(&arm1, &fail1);
    EXPECT_EQ(fail1, fail0 + 1);
    // The worker writes the file on its own, so the queue must be empty before reading or the old
    // content could be seen.
    ASSERT_EQ(io_worker_drain(5000), 1);
    std::ifstream f(test_root::path("/netPrivate/record_use"), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    char want[32];
    const int n = usage_format(want, sizeof want, arm0, fail0 + 1);
    // Builds the string from exactly n bytes, so both content and length must match. The arm count
    // is expected unchanged.
    EXPECT_EQ(ss.str(), std::string(want, static_cast<size_t>(n)));
}

}  // namespace
