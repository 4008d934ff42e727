// Message 2/3 turned into mode changes, checked through the mode gate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flight/mode_gate.h"
#include "link/qvlink.h"

namespace {

struct Call {
    int id;
    float a, b;
};
// The gate takes plain function pointers without a context argument, so the recorders write to
// globals that the test clears before each case.
std::vector<Call> g_calls;
int g_stops;

int record_set_mode(int id, float a, float b) {
    g_calls.push_back({id, a, b});
    return 1;
}
int current() {
    return 0;
}
void record_stop() {
    g_stops++;
}

// Lays out the 9-byte form of the message: the mode byte, then two 32-bit integers at offsets 1
// and 5 in host byte order. Those offsets are unaligned, hence memcpy.
std::vector<uint8_t> with_args(uint8_t first, int32_t a, int32_t b) {
    std::vector<uint8_t> p(9);
    p[0] = first;
    memcpy(&p[1], &a, 4);
    memcpy(&p[5], &b, 4);
    return p;
}

TEST(QvlinkCommand, Table) {
    mode_gate_t gate = {record_set_mode, current, record_stop};
    mode_gate_install(&gate);
    // Take-off is the odd one out: its argument is a single byte in hundredths, so 150 arrives as
    // 1.5, while the 9-byte forms pass their integers on unscaled. An empty expect list means the
    // gate must not be called at all.
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        std::vector<Call> expect;
        int stops;
    } cases[] = {
        {"take-off 1.5 m", {3, 150}, {{3, 1.5f, 0}}, 0},
        {"land stops the mission first", with_args(4, 7, -2), {{4, 7, -2}}, 1},
        {"stabilize arms", with_args(0, 0, 0), {{0, 0, 0}}, 0},
        {"any mode with arguments", with_args(2, -100, 5), {{2, -100, 5}}, 0},
        {"short message reads zeros", {1}, {{1, 0, 0}}, 0},
        {"motor test not built: ignored", with_args(20, 1, 1), {}, 0},
        {"motor group not built: ignored", {25, 4}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        g_stops = 0;
        qvlink_flight_command(c.payload.data(), static_cast<int>(c.payload.size()));
        ASSERT_EQ(g_calls.size(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); i++) {
            EXPECT_EQ(g_calls[i].id, c.expect[i].id);
            EXPECT_EQ(g_calls[i].a, c.expect[i].a);
            EXPECT_EQ(g_calls[i].b, c.expect[i].b);
        }
        EXPECT_EQ(g_stops, c.stops);
    }
}

}  // namespace
