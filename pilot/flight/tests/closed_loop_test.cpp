// The cascade and the motor module fly the simulator's vehicle model in
// 2 ms steps: the measurements are the model's truth, the motor frames
// are read back from the driver node (a regular file under the temporary
// board root) and decoded by the model's own decoder. Times are the
// model's simulated time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "core/board.h"
#include "core/console.h"
#include "core/param.h"
#include "core/sysfiles.h"
#include "flight/mode_gate.h"
#include "flight/system.h"
#include "physics.h"
#include "records.h"
#include "sensing/batt.h"
#include "sensing/hal.h"
#include "test_root.h"

namespace {

constexpr float DT = 0.002f;

// Console lines as the sink receives them, with the tag in front and the line ending kept.
std::vector<std::string> g_lines;
// Mode ids in the order they were requested, so element 0 is the first reaction.
std::vector<int> g_modes;

void sink(uint8_t, const char *line) {
    g_lines.emplace_back(line);
}

// The stop mode disarms at once; the other requests are only recorded.
int gate_set_mode(int id, float, float) {
    g_modes.push_back(id);
    // This runs inside fs_update, so the failure is counted by the following fs_update, the first
    // to find the system disarmed.
    if (id == MODE_STOP) arm(0);
    return 1;
}

// A read-only view of the driver node file, opened once for the suite and used by each Loop to
// fetch motor frames.
int g_node = -1;

int no_spawn(const char *const[]) {
    return 0;
}

struct Loop {
    sim::PhysicsParams p;
    sim::PhysicsState s;
    sim::Environment env;
    bool flight_checks = false;  // system state and failsafe each step
    // Starts at 0 in each Loop although the node file is shared by the suite, so the first read
    // takes the newest frame whenever the file holds one.
    int frames_seen = 0;
    // Kept between steps: when no new frame appears, the model goes on with the previous outputs.
    double last_out[4] = {0, 0, 0, 0};

    Loop() { sim::physics_init(&s, p); }

    double roll() const { return euler(0); }
    double pitch() const { return euler(1); }
    double yaw() const { return euler(2); }
    // The model's z axis points down, so a pos.z of -1 is an altitude of 1 m.
    double alt() const { return -s.pos.z; }
    double euler(int i) const {
        // Index 0 is roll, 1 is pitch and 2 is yaw, in degrees.
        double e[3];
        sim::quat_to_euler_deg(s.q, &e[0], &e[1], &e[2]);
        return e[i];
    }

    void measure() {
        ctl_inputs_t *in = ctl_inputs();
        in->roll = static_cast<float>(roll());
        in->pitch = static_cast<float>(pitch());
        in->yaw = static_cast<float>(yaw());
        in->gyro = vec3_t{static_cast<float>(s.omega.x), static_cast<float>(s.omega.y),
                          static_cast<float>(s.omega.z)};
        // Only the heading is rotated out, so roll and pitch do not mix into the horizontal
        // speeds. At yaw 90 a world velocity of y = 1 gives vel_body_x = 1 and vel_body_y = 0.
        const double psi = yaw() * M_PI / 180.0;
        in->vel_body_x = static_cast<float>(s.vel.x * std::cos(psi) + s.vel.y * std::sin(psi));
        in->vel_body_y = static_cast<float>(-s.vel.x * std::sin(psi) + s.vel.y * std::cos(psi));
        // The sign flips because the model counts down as positive, while the controller's vz is
        // positive when climbing.
        in->vz = static_cast<float>(-s.vel.z);
        // Each source gets the same truth, but the validity flags are left alone: a test that
        // needs altitude hold sets alt_valid itself.
        for (int src = CTL_SRC_ABS; src <= CTL_SRC_REL; src++) {
            in->alt[src] = static_cast<float>(alt());
            in->pos_x[src] = static_cast<float>(s.pos.x);
            in->pos_y[src] = static_cast<float>(s.pos.y);
        }
        in->ground_ref = 0.0f;
        in->acc = vec3_t{static_cast<float>(s.accel.x), static_cast<float>(s.accel.y),
                         static_cast<float>(-s.accel.z)};
        in->att_valid = 1;
        // Well below the 80 degree default limit, so the over-temperature check stays quiet in
        // these tests.
        in->imu_temp = 40.0f;
    }

    // The frame the motor module wrote this step, decoded by the model.
    void read_frame() {
        struct stat st;
        ASSERT_EQ(fstat(g_node, &st), 0);
        // A frame is six bytes, so the file size gives the number of frames written so far.
        const int frames = static_cast<int>(st.st_size / 6);
        if (frames == frames_seen) return;  // nothing written: outputs unchanged
        frames_seen = frames;
        uint8_t f[6];
        // Reads the last six bytes, the newest frame; pread takes an explicit offset, so the
        // descriptor's position plays no part.
        ASSERT_EQ(pread(g_node, f, 6, st.st_size - 6), 6);
        sim::MotorFrame mf;
        ASSERT_TRUE(sim::motor_frame_decode(f, &mf));
        // Only frames that carry outputs are expected here; a code frame has no outputs to feed to
        // the model.
        ASSERT_FALSE(mf.is_code);
        for (int c = 0; c < 4; c++) last_out[c] = mf.out[c];
    }

    // One cycle: measure, control, motor output, physics.
    void step(const std::function<void()> &control) {
        // The order matters. system_update needs this step's measurements, and motor_update needs
        // the thrust and attitude demands just computed. fs_update comes after the motors, so a
        // stop it forces reaches the motor module in the next step.
        measure();
        if (flight_checks) system_update(DT);
        control();
        motor_update(DT);
        if (flight_checks) fs_update(DT);
        read_frame();
        sim::physics_step(&s, p, env, last_out, DT);
    }

    void run(double seconds, const std::function<void()> &control,
             const std::function<void()> &each = nullptr) {
        // Rounded to the nearest step: 1.5 / 0.002f comes out slightly below 750 and would
        // otherwise be cut to 749.
        const int n = static_cast<int>(seconds / DT + 0.5);
        for (int i = 0; i < n; i++) {
            step(control);
            // Called after the physics, so the callback sees the state at the end of the step, and
            // anything it changes is measured in the next one.
            if (each) each();
        }
    }
};

// The modules under test keep global state, so they are brought up once for the suite, and SetUp
// puts back the parts that one test could pass on to the next.
class ClosedLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string node = test_root::path("/dev/STM8s");
        // Creates the node, or empties an old one. It must exist before the open below, which does
        // not create files.
        std::ofstream(node).close();
        console_init();
        console_set_log_sink(sink);
        board_set_spawn_hook(no_spawn);  // the storage flush runs no tool here
        param_store_init();
        motor_bind_params();
        hal_init();
        g_node = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        // Registration sets the attitude and temperature limits, which system_init leaves alone.
        system_register();
        system_init();  // the motor module follows the system's armed state
        const mode_gate_t gate = {gate_set_mode, nullptr, nullptr};
        mode_gate_install(&gate);
        motor_init();
    }
    void SetUp() override {
        ctl_set_nav_fill(ctl_nav_fill_none);
        *ctl_inputs() = ctl_inputs_t{};
        system_update(DT);  // level: no attitude limit left from a test before
        cascade_init();
        fs_init();
        arm(0);
        // Cleared last, because fs_init and arm(0) print lines of their own.
        g_lines.clear();
        g_modes.clear();
    }
    // Runs even when an ASSERT has left the test body early, so the next test does not start
    // armed.
    void TearDown() override { arm(0); }
};

// Counts matching lines, so a needle found twice within one line counts once.
int count(const std::string &needle) {
    int n = 0;
    for (const std::string &l : g_lines)
        if (l.find(needle) != std::string::npos) n++;
    return n;
}

TEST_F(ClosedLoop, StandRollAndPitchTargetsSettle) {
    struct Case {
        const char *name;
        float roll_stick, pitch_stick;  // x 20 degrees
    };
    const Case cases[] = {{"+10 roll", 0.5f, 0.0f},
                          {"-10 roll", -0.5f, 0.0f},
                          {"+10 pitch", 0.0f, 0.5f},
                          {"-10 pitch", 0.0f, -0.5f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        loop.s.pos.z = -1.0;
        sim::physics_stand(&loop.s, true);
        // Repeated for each case, because SetUp runs once for the whole test and the previous case
        // has already driven the cascade.
        cascade_init();
        ASSERT_EQ(arm(1), 1);
        const StickCommand cmd = {c.roll_stick, c.pitch_stick, 0, 0, 0, 0, 0, 0};
        auto control = [&] {
            att_rc_step(DT, &cmd);
            // Thrust is held constant, so only the attitude loops are being judged.
            motor_set_thrust(0.5f);
        };
        const double want_roll = c.roll_stick * 20.0, want_pitch = c.pitch_stick * 20.0;
        loop.run(1.5, control);
        // Settled within 1 degree after 1.5 s, with the sign asked for
        // (positive roll: right side down; positive pitch: nose up).
        EXPECT_NEAR(loop.roll(), want_roll, 1.0);
        EXPECT_NEAR(loop.pitch(), want_pitch, 1.0);
        // No sustained oscillation: the next second stays within the band.
        double lo = 1e9, hi = -1e9;
        loop.run(1.0, control, [&] {
            // Each case moves exactly one stick, so the axis with the nonzero target is the one to
            // watch.
            const double v = want_roll != 0 ? loop.roll() : loop.pitch();
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        });
        const double want = want_roll != 0 ? want_roll : want_pitch;
        EXPECT_GT(lo, want - 1.0);
        EXPECT_LT(hi, want + 1.0);
        // Tighter than the band alone: a swing from 9.2 to 10.3 degrees stays within 1 degree of
        // 10 but spans 1.1 and fails.
        EXPECT_LT(hi - lo, 1.0);
        arm(0);
    }
}

TEST_F(ClosedLoop, StandYawTurnsTheShortWay) {
    struct Case {
        double start, target;
        int sign;  // direction of the short way
    };
    // The plain difference from 100 to -90 is -190, so the short way is +170 through the wrap at
    // 180. From -100 to 90 it is the mirror image, -170. The last case turns +170 without crossing
    // the wrap.
    const Case cases[] = {{100.0, -90.0, 1}, {-100.0, 90.0, -1}, {-100.0, 70.0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        Loop loop;
        loop.s.pos.z = -1.0;
        loop.s.q = sim::euler_deg_to_quat(0, 0, c.start);
        sim::physics_stand(&loop.s, true);
        cascade_init();
        ASSERT_EQ(arm(1), 1);
        auto control = [&] {
            att_angle_rp_step(DT, 0, 0, 0);
            att_yaw_angle_step(DT, static_cast<float>(c.target), 0);
            motor_set_thrust(0.5f);
        };
        // Sums the yaw change of each step, because the final angle alone cannot tell which way
        // the vehicle turned.
        double travelled = 0, prev = loop.yaw();
        loop.run(8.0, control, [&] {
            const double y = loop.yaw();
            double d = y - prev;
            // Undoes the jump at the wrap: going from 179.5 to -179.5 gives -359, which becomes
            // +1.
            if (d > 180) d -= 360;
            if (d < -180) d += 360;
            travelled += d;
            prev = y;
        });
        // 170 degrees the short way, not 190 the long way.
        EXPECT_NEAR(travelled, c.sign * 170.0, 3.0);
        EXPECT_NEAR(std::remainder(loop.yaw() - c.target, 360.0), 0.0, 3.0);
        arm(0);
    }
}

TEST_F(ClosedLoop, AltitudeHoldHoldsOneMetre) {
    Loop loop;
    loop.s.pos.z = -1.0;
    loop.s.on_ground = false;
    // Starts the motors at half output, so the airborne model does not begin with a drop while
    // they spin up.
    for (double &m : loop.s.motor) m = 0.5;
    ctl_inputs_t *in = ctl_inputs();
    // Two sources are marked valid so that the choice between them is tested; the relative one is
    // expected to win.
    in->alt_valid[CTL_SRC_REL] = 1;
    in->alt_valid[CTL_SRC_ABS] = 1;
    // No step has run yet, so the inputs are filled by hand before the height is set.
    loop.measure();
    alt_set_height(1.0f);
    ASSERT_EQ(arm(1), 1);
    auto control = [&] {
        att_angle_rp_step(DT, 0, 0, 0);
        att_yaw_angle_step(DT, 0, 0);
        alt_hold_step(DT, 0, 0);
    };
    // The first five seconds are for settling and stay out of the error figure.
    loop.run(5.0, control);
    EXPECT_EQ(alt_hold_source(), CTL_SRC_REL);
    double sum = 0;
    int n = 0;
    loop.run(10.0, control, [&] {
        const double e = loop.alt() - 1.0;
        sum += e * e;
        n++;
    });
    // Taken over 10 s, or 5000 steps. Squaring keeps errors above and below the target from
    // cancelling out.
    const double rms = std::sqrt(sum / n);
    EXPECT_LE(rms, 0.05);
    const double hover = sim::physics_hover_output(loop.p, loop.s.batt_volts);
    // In a steady hover the speed error is near zero, so the integrator has to supply the hover
    // output by itself. The reference uses the pack voltage at the end of the run.
    EXPECT_NEAR(cascade_pid(PID_VZ)->integrator, hover, 0.05);
}

TEST_F(ClosedLoop, ClimbAboveTheCeilingIsRefused) {
    Loop loop;
    // One metre below the expected ceiling. Climbing at 1 m/s for 8 s would end near 27 m if
    // nothing held the vehicle back.
    loop.s.pos.z = -19.0;
    loop.s.on_ground = false;
    for (double &m : loop.s.motor) m = 0.5;
    ASSERT_EQ(arm(1), 1);
    double top = 0;
    auto control = [&] {
        att_angle_rp_step(DT, 0, 0, 0);
        att_yaw_angle_step(DT, 0, 0);
        vel_z_step(DT, 1.0f, 1.3f);
    };
    loop.run(8.0, control, [&] { top = std::max(top, loop.alt()); });
    EXPECT_GT(top, 19.9);  // it did climb to the ceiling
    EXPECT_LT(top, 21.0);
    // The climb demand is still applied at the end, so a small speed shows that it is being
    // refused rather than merely slowed.
    EXPECT_LT(std::fabs(loop.s.vel.z), 0.2);
}

TEST_F(ClosedLoop, AttitudeLimitStopsTheMotors) {
    Loop loop;
    loop.s.pos.z = -1.0;
    loop.flight_checks = true;
    auto hold_level = [&] {
        att_angle_rp_step(DT, 0, 0, 0);
        motor_set_thrust(0.5f);
    };
    // Tilted 61 degrees by hand: arming is refused.
    sim::physics_hold(&loop.s, 61.0, 0.0, 0.0);
    // The steps turn the model and also refresh the attitude flag through system_update; arm looks
    // at that flag, not at the angle.
    loop.run(2.0, hold_level);
    ASSERT_NEAR(loop.roll(), 61.0, 0.5);
    EXPECT_EQ(arm(1), 0);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.back(), "[SYS]att limit\r\n");
    // Level, armed, then turned to 65 degrees.
    sim::physics_hold(&loop.s, 0.0, 0.0, 0.0);
    loop.run(2.0, hold_level);
    ASSERT_EQ(arm(1), 1);
    loop.run(0.2, hold_level);
    EXPECT_GT(loop.last_out[0], 0.4);  // armed frames
    int arms0 = 0, fails0 = 0;
    // The counters may already hold counts from earlier tests, so only the difference is checked.
    usage_get(&arms0, &fails0);
    // Pitch this time, so that between them the two halves cover both angles of the limit.
    sim::physics_hold(&loop.s, 0.0, 65.0, 0.0);
    // Negative means not seen yet; the callback stores only the first time for each event.
    double beyond = -1, stopped = -1;
    loop.run(3.0, hold_level, [&] {
        if (beyond < 0 && std::fabs(loop.pitch()) > 60.0) beyond = loop.s.t;
        if (stopped < 0 && !g_modes.empty()) stopped = loop.s.t;
    });
    ASSERT_GT(beyond, 0);
    ASSERT_GT(stopped, 0);
    // The check samples the flag every 50 steps of 2 ms, so at worst a full 0.1 s passes after the
    // angle is exceeded. The small margin covers rounding in the summed time.
    EXPECT_LE(stopped - beyond, 0.1 + 1e-6);
    EXPECT_EQ(g_modes[0], MODE_STOP);
    // Once only, because the stop disarms and the armed checks no longer run.
    EXPECT_EQ(count("[FS]ATT LIMIT"), 1);
    EXPECT_FALSE(system_is_armed());
    for (double v : loop.last_out) EXPECT_EQ(v, 0.0);  // the stop frame
    // One failure counted, at the first disarmed cycle, in record_use.
    int arms1 = 0, fails1 = 0;
    usage_get(&arms1, &fails1);
    // The run goes on for many disarmed cycles after the stop, yet only the first may count, since
    // it clears the event.
    EXPECT_EQ(fails1, fails0 + 1);
    std::ifstream f(test_root::path("/netPrivate/record_use"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    char want[32];
    const int n = usage_format(want, sizeof want, arms1, fails1);
    EXPECT_EQ(text, std::string(want, static_cast<size_t>(n)));
}

TEST_F(ClosedLoop, CollisionStopsButNotInTakeOff) {
    for (int takeoff : {0, 1}) {
        SCOPED_TRACE(takeoff);
        // SetUp runs once for both passes, so the records of the first pass are cleared here.
        g_modes.clear();
        g_lines.clear();
        // Static, so that the lambda below can read it without a capture and still convert to a
        // plain function pointer. It is assigned separately because a static initializer would run
        // only in the first pass.
        static int s_mode;
        s_mode = takeoff ? MODE_TAKEOFF : MODE_POSHOLD;
        const mode_gate_t gate = {gate_set_mode, [] { return s_mode; }, nullptr};
        mode_gate_install(&gate);
        Loop loop;
        loop.s.pos.z = -1.0;
        loop.s.on_ground = false;
        for (double &m : loop.s.motor) m = 0.5;
        loop.flight_checks = true;
        cascade_init();
        ASSERT_EQ(arm(1), 1);
        auto control = [&] {
            att_angle_rp_step(DT, 0, 0, 0);
            att_yaw_angle_step(DT, 0, 0);
            vel_z_step(DT, 0, 0);
        };
        loop.run(0.5, control);
        // A bump from the side: 40 m/s^2 of contact force for 40 ms, added
        // to the model's velocity and to the acceleration it reports.
        double bumped = -1, stopped = -1;
        loop.run(0.3, control, [&] {
            if (bumped < 0 && loop.s.t > 0.55) bumped = loop.s.t;
            if (bumped > 0 && loop.s.t < bumped + 0.04) {
                // Each step adds 0.08 m/s, about 1.6 m/s over the 20 steps of the bump. The 40
                // m/s^2 sideways is by itself above the collision limit of 30.
                loop.s.vel.y += 40.0 * DT;
                loop.s.accel.y += 40.0;
            }
            if (stopped < 0 && !g_modes.empty()) stopped = loop.s.t;
        });
        if (takeoff) {
            // The same bump must leave no trace here, because the check is skipped while the mode
            // is take-off.
            EXPECT_TRUE(g_modes.empty());
            EXPECT_EQ(count("COLLISION"), 0);
        } else {
            ASSERT_GT(stopped, 0);
            EXPECT_LE(stopped - bumped, 0.02 + 0.002 + 1e-6);  // measured the step after it began
            EXPECT_EQ(g_modes[0], MODE_STOP);
            EXPECT_EQ(count("[FS]COLLISION"), 1);
        }
        // Without this the gate would go on reporting take-off, and later tests would run with
        // collisions ignored.
        const mode_gate_t back = {gate_set_mode, nullptr, nullptr};
        mode_gate_install(&back);
    }
}

TEST_F(ClosedLoop, LowBatteryLandsOnce) {
    // The battery monitor reads the model's pack voltage (as the radio
    // link reports it); a weak pack under hover load latches low power.
    batt_init();
    // The lambdas capture nothing, so they convert to the plain function pointers the hooks need,
    // and they cast the results to int.
    system_set_battery([] { return static_cast<int>(batt_low_power()); },
                       [] { return static_cast<int>(batt_vol()); });
    Loop loop;
    loop.s.pos.z = -1.0;
    loop.s.on_ground = false;
    loop.s.batt_open = 6.7;
    for (double &m : loop.s.motor) m = 0.5;
    loop.flight_checks = true;
    ctl_inputs()->alt_valid[CTL_SRC_REL] = 1;
    loop.measure();
    alt_set_height(1.0f);
    ASSERT_EQ(arm(1), 1);
    auto control = [&] {
        // Turns the model's volts back into the raw counts that batt_step expects. The control
        // callback runs before fs_update, so a newly latched flag can be seen in the same step.
        const double raw = loop.s.batt_volts / static_cast<double>(BATT_COUNT_VOLTS);
        batt_step(DT, system_is_armed(), 1, static_cast<uint16_t>(raw));
        att_angle_rp_step(DT, 0, 0, 0);
        att_yaw_angle_step(DT, 0, 0);
        alt_hold_step(DT, 0, 0);
    };
    loop.run(10.0, control);
    EXPECT_EQ(batt_low_power(), 1);
    // The battery is checked every second for 10 s, but the level is already FS_LOW_BATT after the
    // first report, so fs_raise returns 0 from then on.
    EXPECT_EQ(count("[FS]LOW_BATT"), 1);
    char want[32];
    snprintf(want, sizeof want, "[FS]LOW_BATT %d\r\n", batt_vol());
    EXPECT_EQ(count(want), 1);
    EXPECT_NEAR(batt_vol(), loop.s.batt_volts * 10.0, 1.0);  // decivolts of the pack
    EXPECT_EQ(g_modes, std::vector<int>({MODE_LAND}));
    // The gate only records the landing request, so the system is still armed and the level has
    // not been cleared.
    EXPECT_EQ(fs_level_get(), FS_LOW_BATT);
    // Puts the default hooks back; otherwise the latched low-power flag would make arm(1) refuse
    // in later tests.
    system_set_battery(nullptr, nullptr);
}

}  // namespace
