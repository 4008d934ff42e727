// The mission store and scanners, driven pass by pass with a recording
// mode gate and recording task links.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "flight/mission.h"
#include "flight/mode_gate.h"

namespace {

// The defaults describe a vehicle on which a mission may start: disarmed, no failsafe level and a
// usable position. Tests change these fields to provoke refusals and stops.
struct Rec {
    std::vector<std::pair<int, float>> modes;
    std::vector<std::vector<uint8_t>> ext;
    std::vector<std::pair<float, float>> pos;
    int fs = 0;
    int armed = 0;
    int position = 1;
};
// The links below are lambdas without captures, so they reach the current fixture's record through
// this pointer.
Rec *g_rec;

int rec_set_mode(int id, float a, float) {
    g_rec->modes.emplace_back(id, a);
    return 1;
}

class Mission : public ::testing::Test {
  protected:
    Rec rec;
    void SetUp() override {
        g_rec = &rec;
        const mode_gate_t gate = {rec_set_mode, nullptr, nullptr};
        mode_gate_install(&gate);
        mission_links_t l = {};
        l.armed = [] { return g_rec->armed; };
        l.fs_level = [] { return g_rec->fs; };
        l.position_ok = [] { return g_rec->position; };
        l.target_pos = [](float x, float y) { g_rec->pos.emplace_back(x, y); };
        l.ext_send = [](int dev, const uint8_t *d, int n) {
            std::vector<uint8_t> v(d, d + n);
            // Puts the device number in front of the payload, so one vector compare checks both
            // the destination and the bytes.
            v.insert(v.begin(), static_cast<uint8_t>(dev));
            g_rec->ext.push_back(v);
        };
        mission_set_links(&l);
        mission_init();
    }
    void TearDown() override { mode_gate_install(nullptr); }
    void item(uint16_t index, uint8_t type, uint16_t time, std::vector<int16_t> p = {}) {
        // Parameters not given are zero and those beyond six are dropped, so callers list just the
        // leading values.
        int16_t q[6] = {};
        for (size_t i = 0; i < p.size() && i < 6; i++) q[i] = p[i];
        mission_item_set(index, type, time, q);
    }
    // The flight plan of the link test: take-off, position, landing, and
    // an extended task at 2.5 s.
    void plan() {
        // Item numbers start at 1 and times are in tenths of a second: 50 is 5.0 s and 25 is 2.5
        // s. Lengths are in hundredths of a metre, so 120 becomes a 1.2 m take-off and 150, -50
        // the point (1.5, -0.5).
        mission_set_count(4);
        item(1, 1, 50, {120});
        item(2, 3, 100, {150, -50});
        item(3, 2, 150);
        int16_t ext[6] = {};
        // An extended item uses its six parameters as raw bytes: byte 0 is the length and the
        // payload starts at byte 2. Byte 1 stays zero and is not sent.
        uint8_t *b = reinterpret_cast<uint8_t *>(ext);
        b[0] = 3;
        b[2] = 0xA1;
        b[3] = 0xB2;
        b[4] = 0xC3;
        mission_item_set(4, 50, 25, ext);
    }
};

TEST_F(Mission, StoreChecksumCountsAndClear) {
    plan();
    // The checksum is the sum of the item types: 1 + 3 + 2 + 50 = 56.
    EXPECT_EQ(mission_checksum(), 56);
    uint16_t t;
    uint8_t ty;
    int16_t p[6];
    mission_item_get(2, &t, &ty, p);
    EXPECT_EQ(t, 100);
    EXPECT_EQ(ty, 3);
    EXPECT_EQ(p[0], 150);
    EXPECT_EQ(p[1], -50);
    mission_set_count(1025);  // refused
    EXPECT_EQ(mission_count(), 4);
    EXPECT_EQ(mission_item_set(0, 5, 1, p), 0);
    EXPECT_EQ(mission_item_set(1025, 5, 1, p), 0);
    // The last slot can be written while the count is still 4. It enters the checksum only when
    // the count is raised to cover it, and the unused slots between add nothing.
    EXPECT_EQ(mission_item_set(1024, 7, 9, p), 1);
    mission_set_count(1024);
    EXPECT_EQ(mission_checksum(), 56 + 7);
    mission_item_get(1024, &t, &ty, p);
    EXPECT_EQ(ty, 7);
    mission_clear();
    EXPECT_EQ(mission_count(), 0);
    EXPECT_EQ(mission_checksum(), 0);
    // Clearing must wipe the stored items and not just the count, so the farthest slot is read
    // back.
    mission_item_get(1024, &t, &ty, p);
    EXPECT_EQ(ty, 0);
    EXPECT_EQ(t, 0);
}

TEST_F(Mission, StartRefusalsAndWritesWhileRunning) {
    mission_set_status_run(0.0f);  // no items
    EXPECT_EQ(mission_running(), 0);
    plan();
    rec.armed = 1;
    mission_set_status_run(0.0f);
    EXPECT_EQ(mission_running(), 0);
    rec.armed = 0;
    mission_set_status_run(0.0f);
    EXPECT_EQ(mission_running(), 1);
    int16_t p[6] = {};
    // A running mission is locked: both the item write and the count change are refused, and the
    // unchanged checksum confirms the stored plan.
    EXPECT_EQ(mission_item_set(1, 9, 9, p), 0);
    mission_set_count(1);
    EXPECT_EQ(mission_count(), 4);
    EXPECT_EQ(mission_checksum(), 56);
    mission_stop();
    EXPECT_EQ(mission_running(), 0);
}

// Tasks 1 -> 2 -> 3 at mission time >= 0, >= 4.8, >= 9.8 s when each
// reports done at once; the extended bytes at 2.5 s; done after landing.
TEST_F(Mission, ScannersFollowTheDeadlines) {
    plan();
    mission_clock_update(100.0f);
    mission_update(0.002f);
    mission_set_status_run(101.0f);  // one second ahead on the app clock
    std::vector<std::pair<uint16_t, float>> starts;
    float ext_at = -1.0f;
    uint16_t last = 0;
    // The cap of 10000 passes is 20 s of mission clock, more than the plan and its one second wait
    // need, so a stuck mission fails instead of hanging.
    for (int i = 0; i < 20 * 500 && mission_running(); i++) {
        mission_update(0.002f);
        if (mission_task_index() != last && mission_task_index() <= 3) {
            last = mission_task_index();
            starts.emplace_back(last, mission_time());
            // Finishing each task at once leaves the deadlines as the only thing that delays the
            // next one.
            mission_task_done();
        }
        if (ext_at < 0 && !rec.ext.empty()) ext_at = mission_time();
    }
    EXPECT_EQ(mission_running(), 0);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_LT(starts[0].second, 0.01f);
    // A task may start 0.2 s before the previous item's time: 5.0 - 0.2 = 4.8 s here and 10.0 -
    // 0.2 = 9.8 s for the landing. The upper bounds allow ten passes.
    EXPECT_GE(starts[1].second, 4.8f);
    EXPECT_LT(starts[1].second, 4.82f);
    EXPECT_GE(starts[2].second, 9.8f);
    EXPECT_LT(starts[2].second, 9.82f);
    EXPECT_NEAR(ext_at, 2.5f, 0.003f);
    ASSERT_EQ(rec.ext.size(), 1u);
    EXPECT_EQ(rec.ext[0], (std::vector<uint8_t>{0, 0xA1, 0xB2, 0xC3}));
    ASSERT_EQ(rec.modes.size(), 3u);
    EXPECT_EQ(rec.modes[0], std::make_pair(3, 1.2f));
    EXPECT_EQ(rec.modes[1].first, MODE_MISSION);
    EXPECT_EQ(rec.modes[2].first, MODE_LAND);
    ASSERT_EQ(rec.pos.size(), 1u);
    EXPECT_FLOAT_EQ(rec.pos[0].first, 1.5f);
    EXPECT_FLOAT_EQ(rec.pos[0].second, -0.5f);
}

TEST_F(Mission, ExtendedLengthIsCapped) {
    mission_set_count(1);
    int16_t ext[6];
    uint8_t *b = reinterpret_cast<uint8_t *>(ext);
    for (int i = 0; i < 12; i++) b[i] = static_cast<uint8_t>(i);
    // Claims far more than the twelve bytes an item holds. The sender must cut the length to
    // MISSION_EXT_MAX, or it would read past the item.
    b[0] = 200;
    mission_item_set(1, 51, 0, ext);
    mission_set_status_run(0.0f);
    for (int i = 0; i < 10 && mission_running(); i++) mission_update(0.002f);
    ASSERT_EQ(rec.ext.size(), 1u);
    EXPECT_EQ(rec.ext[0].size(), 1u + MISSION_EXT_MAX);
    // Type 51 goes to device 1 as type 50 went to device 0. The first payload byte is 2 because
    // every other byte was filled with its own index.
    EXPECT_EQ(rec.ext[0][0], 1);
    EXPECT_EQ(rec.ext[0][1], 2);
}

TEST_F(Mission, StopsOnFailsafeAndPositionLoss) {
    struct Case {
        const char *what;
        int fs;
        int position;
        bool lands;
    } cases[] = {{"failsafe", 2, 1, false}, {"position lost", 0, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Assigns in place, so g_rec still points at the same object while modes and fault values
        // from the previous row disappear.
        rec = Rec();
        mission_init();
        plan();
        mission_set_status_run(0.0f);
        for (int i = 0; i < 100; i++) mission_update(0.002f);  // take-off under way
        ASSERT_EQ(mission_running(), 1);
        rec.fs = c.fs;
        rec.position = c.position;
        int passes = 0;
        while (mission_running() && passes < 500) {
            mission_update(0.002f);
            passes++;
        }
        EXPECT_EQ(mission_running(), 0);
        if (c.lands) {
            // A lost position is tolerated for about 50 passes of 2 ms, 0.1 s, before the landing
            // is requested. A failsafe ends the mission on the very next pass.
            EXPECT_GE(passes, 49);
            EXPECT_LE(passes, 51);
            EXPECT_EQ(rec.modes.back().first, MODE_LAND);
        } else {
            EXPECT_EQ(passes, 1);
        }
    }
}

// The clock offset follows the app freely while idle and only decreases
// while a mission runs.
TEST_F(Mission, ClockOffsetOnlyDecreasesWhileRunning) {
    plan();
    mission_clock_update(50.0f);
    mission_update(0.002f);
    mission_set_status_run(50.5f);
    mission_clock_update(10.0f);  // would move the start 40 s away: ignored
    int i = 0;
    while (mission_time() == 0.0f && i < 1000) {
        mission_update(0.002f);
        i++;
    }
    // The start was 0.5 s ahead, which is 250 passes; a count near that shows the later clock
    // value did not move it.
    EXPECT_GE(i, 248);
    EXPECT_LE(i, 252);
    // Only the offset is protected: the reported app clock still takes the newest value.
    EXPECT_FLOAT_EQ(mission_app_clock(), 10.0f);
}

}  // namespace
