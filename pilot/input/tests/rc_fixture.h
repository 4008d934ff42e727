// The RC module, the remote protocol and the range finder in-process: the
// ports of input_fixture.h, the modules initialised, and the outside
// modules replaced by recorders (the attitude is the test's own).
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cmath>
#include <cstring>
#include <string>

#include "input/links.h"
#include "input/rc.h"
#include "input/remote.h"
#include "input/rf.h"
#include "input_fixture.h"

namespace inputtest {

// What the recording links saw, in call order, together with the answers they give: a test sets
// client, armed, mission_running, att and imu_report to steer the modules.
struct Recorded {
    std::vector<int> modes;
    int calibrations = 0;
    // One entry per call: the eight values, then d as the ninth.
    std::vector<std::vector<float>> motor_tests;
    std::vector<int> frame_types;
    std::vector<std::pair<float, float>> uwb;
    std::vector<std::pair<int, Bytes>> missions;
    std::vector<int> roles;
    int client = 0;
    int armed = 0;
    int mission_running = 0;
    att_record_t att{};
    int imu_report = 0;
};

// The one shared instance: the link lambdas capture nothing, so they find their state here.
inline Recorded &rec() {
    static Recorded r;
    return r;
}

inline input_links_t recording_links() {
    input_links_t l;
    std::memset(&l, 0, sizeof l);
    l.attitude = [](att_record_t *a) { *a = rec().att; };
    l.armed = [] { return rec().armed; };
    l.mission_running = [] { return rec().mission_running; };
    l.mode_action = [](RemoteModeAction a) { rec().modes.push_back(a); };
    l.motor_test = [](const float v[8], float d) {
        std::vector<float> x(v, v + 8);
        x.push_back(d);
        rec().motor_tests.push_back(x);
    };
    l.frame_type = [](uint8_t t) { rec().frame_types.push_back(t); };
    l.uwb_coefficients = [](float a, float b) { rec().uwb.emplace_back(a, b); };
    l.mission_command = [](uint8_t c, const uint8_t *a, int n) {
        rec().missions.emplace_back(c, Bytes(a, a + n));
    };
    l.acc_calibration = [] { rec().calibrations++; };
    l.wifi_role = [](int r) {
        rec().roles.push_back(r);
        return 1;
    };
    l.wifi_is_client = [] { return rec().client; };
    l.battery_level = [] { return 74.0f; };
    l.mode_id = []() -> uint8_t { return 5; };
    // Fills r with 0xA0 to 0xAA; while imu_report is 0 it returns 0 and leaves r untouched.
    l.imu_report = [](uint8_t r[11]) {
        if (!rec().imu_report) return 0;
        for (int i = 0; i < 11; i++) r[i] = static_cast<uint8_t>(0xA0 + i);
        return 1;
    };
    return l;
}

// A level, valid attitude with the given angles (degrees).
inline att_record_t attitude(float roll, float pitch, float yaw) {
    // The matrix comes from the same angles, so it agrees with them where the range finder takes
    // its tilt: a roll of 60 with zero pitch gives 0.5, under the 0.75 limit.
    att_record_t a{};
    a.roll = roll;
    a.pitch = pitch;
    a.yaw = yaw;
    euler_t e = {roll, pitch, yaw};
    euler_to_dcm(&e, &a.R);
    a.valid = 1;
    return a;
}

// Remote sticks frame: four raw channels, key and sub-code.
inline Bytes sticks_frame(int seq, int c0, int c1, int c2, int c3, int key = 0, int sub = 0) {
    // Channels go low byte first in two's complement: -500 is sent as 0x0C 0xFE.
    auto lo = [](int v) { return static_cast<uint8_t>(v & 0xFF); };
    auto hi = [](int v) { return static_cast<uint8_t>((v >> 8) & 0xFF); };
    return rx_frame(static_cast<uint8_t>(seq),
                    {1, 0, lo(c0), hi(c0), lo(c1), hi(c1), lo(c2), hi(c2), lo(c3), hi(c3),
                     static_cast<uint8_t>(key), static_cast<uint8_t>(sub)});
}

inline Bytes command_frame(int seq, int code, const Bytes &args = {}) {
    // Id and code take two payload bytes; rx_frame drops arguments that no longer fit.
    Bytes p = {2, static_cast<uint8_t>(code)};
    p.insert(p.end(), args.begin(), args.end());
    return rx_frame(static_cast<uint8_t>(seq), p);
}

class Rc : public Ports {
  protected:
    void SetUp() override {
        Ports::SetUp();
        // The record is static and would otherwise carry calls over from the previous test.
        rec() = Recorded();
        rec().att = attitude(0, 0, 0);
        const input_links_t l = recording_links();
        // The links go in before the modules start, so calls made during their initialisation
        // reach the recorders too.
        input_set_links(&l);
        probe();
        // Drained here so that replies sees telemetry frames alone.
        written(2, 16);  // the init frame
        rc_init();
        rf_init();
        lines().clear();
    }
    void TearDown() override {
        input_set_links(nullptr);
        Ports::TearDown();
    }
    // One cycle: the bytes (if any) on the line, the pump, the RC update.
    void step(const Bytes &b = {}) {
        // send returns once the bytes can be read, so the pump right after it picks them up in
        // this cycle.
        if (!b.empty()) send(b);
        pump();
        rc_update(0.002f);
    }
    void idle(double seconds) {
        // The cycles run back to back without sleeping; rounding keeps 1 s at 500 steps even if
        // the quotient is inexact.
        for (int i = 0; i < static_cast<int>(std::lround(seconds / 0.002)); i++) step();
    }
    StickCommand command() {
        StickCommand c;
        rc_get_command(&c);
        return c;
    }
    // Telemetry frames pilot wrote on the radio port.
    std::vector<Bytes> replies() {
        const Bytes all = written(2);
        std::vector<Bytes> out;
        // A tail shorter than 16 bytes is left out here and fails the size check below.
        for (size_t i = 0; i + 16 <= all.size(); i += 16)
            out.emplace_back(all.begin() + static_cast<long>(i),
                             all.begin() + static_cast<long>(i) + 16);
        EXPECT_EQ(all.size() % 16, 0u);
        return out;
    }
};

}  // namespace inputtest
