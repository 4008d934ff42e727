// The remote protocol: keys and commands once per new sequence, the two
// streams resetting each other and after a second, what each key and
// command reaches (queue 1236, the external port on ttyS1, the recorders),
// and one telemetry reply per relayed message.
#include "rc_fixture.h"

namespace {

using namespace inputtest;

class Remote : public Rc {
  protected:
    // A key press as a remote sends it: the frame repeated with its new
    // sequence number.
    void press(int seq, int key, int sub = 0, int repeats = 10) {
        for (int i = 0; i < repeats; i++) step(sticks_frame(seq, 500, 500, 500, 500, key, sub));
    }
    void command(int seq, int code, const Bytes &args = {}, int repeats = 10) {
        for (int i = 0; i < repeats; i++) step(command_frame(seq, code, args));
    }
    // Bodies of the messages on queue 1236.
    std::vector<Bytes> queue_1236() {
        std::vector<Bytes> out;
        const int q = msgget(1236, 0);
        if (q < 0) return out;
        struct {
            long type;
            uint8_t body[64];
        } m;
        ssize_t n;
        while ((n = msgrcv(q, &m, sizeof m.body, 0, IPC_NOWAIT)) >= 0) {
            EXPECT_EQ(m.type, 1);
            out.emplace_back(m.body, m.body + n);
        }
        return out;
    }
};

TEST_F(Remote, AKeyRunsOncePerNewSequenceAndNeverOnTheFirstFrame) {
    press(10, KEY_ACC_CALIBRATION);  // first frame: only sets the sequence
    EXPECT_EQ(rec().calibrations, 0);
    press(11, KEY_ACC_CALIBRATION, 0, 40);
    EXPECT_EQ(rec().calibrations, 1);
    press(12, KEY_ACC_CALIBRATION);
    EXPECT_EQ(rec().calibrations, 2);
    press(12, 0);
    press(13, 0);  // a new sequence without a key
    EXPECT_EQ(rec().calibrations, 2);
    idle(1.004);  // the sequence resets a second (and a cycle) after the last frame
    EXPECT_EQ(remote_seq_sticks(), REMOTE_SEQ_RESET);
    press(14, KEY_ACC_CALIBRATION);
    EXPECT_EQ(rec().calibrations, 2);
    press(15, KEY_ACC_CALIBRATION);
    EXPECT_EQ(rec().calibrations, 3);
}

TEST_F(Remote, WhatEachKeyReaches) {
    press(1, 0);
    int seq = 2;
    struct ModeKey {
        int key, action;
    } modes[] = {{1, REMOTE_TAKEOFF},
                 {2, REMOTE_STOP},
                 {3, REMOTE_LAND},
                 {5, REMOTE_LOCAL360_TOGGLE},
                 {6, REMOTE_FLIP},
                 {8, REMOTE_CIRCLE},
                 {9, REMOTE_JUMP_TOGGLE},
                 {37, REMOTE_JUMP_TOGGLE},
                 {7, -1},
                 {0, -1},
                 {99, -1}};
    for (const ModeKey &m : modes) {
        rec().modes.clear();
        press(seq++, m.key, 0, 3);
        if (m.action < 0)
            EXPECT_TRUE(rec().modes.empty()) << m.key;
        else
            EXPECT_EQ(rec().modes, std::vector<int>{m.action}) << m.key;
    }
    // Image-process commands: one 8-byte message each on queue 1236.
    queue_1236();
    press(seq++, KEY_IMAGE_4, 0, 20);
    press(seq++, KEY_IMAGE_2, 0, 20);
    press(seq++, KEY_IMAGE_3, 0, 20);
    const std::vector<Bytes> q = queue_1236();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], Bytes({4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q[1], Bytes({2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q[2], Bytes({3, 0, 0, 0, 0, 0, 0, 0}));
    // Key 38: three bytes, framed, on the external port (ttyS1).
    written(1, 16);  // the port's 16 zero bytes at open
    struct Ext {
        int sub;
        Bytes bytes;
    } ext[] = {{251, {2, 0, 1}},  {252, {2, 0, 0}}, {253, {4, 50, 11}},
               {254, {4, 50, 7}}, {250, {}},        {0, {}}};
    for (const Ext &e : ext) {
        press(seq++, KEY_EXTERNAL, e.sub, 10);
        const Bytes got = written(1, e.bytes.empty() ? 0 : 6);
        if (e.bytes.empty()) {
            EXPECT_TRUE(got.empty()) << e.sub;
            continue;
        }
        Bytes want = {0xAD, 0xFA};
        want.insert(want.end(), e.bytes.begin(), e.bytes.end());
        want.push_back(static_cast<uint8_t>(e.bytes[0] + e.bytes[1] + e.bytes[2]));
        EXPECT_EQ(got, want) << e.sub;
    }
    // Keys 39 and 43: the Wi-Fi roles.
    press(seq++, KEY_WIFI_AP);
    press(seq++, KEY_WIFI_CLIENT);
    EXPECT_EQ(rec().roles, std::vector<int>({0, 1}));
}

TEST_F(Remote, CommandsOncePerSequenceOnlyInTheAccessPointRole) {
    command(20, 4);  // first: sets the sequence
    EXPECT_EQ(rec().calibrations, 0);
    command(21, 4, {}, 30);
    EXPECT_EQ(rec().calibrations, 1);
    command(22, 31);
    EXPECT_EQ(queue_1236(), std::vector<Bytes>({Bytes({4, 0, 0, 0, 0, 0, 0, 0})}));
    written(1, 16);
    const Bytes args = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    command(23, 38, args);
    Bytes want = {0xAD, 0xFA};
    want.insert(want.end(), args.begin(), args.end());
    want.push_back(45);
    EXPECT_EQ(written(1, want.size()), want);
    // In the client role nothing runs, however the sequence moves.
    rec().client = 1;
    for (int s = 24; s < 30; s++) {
        command(s, 4, {}, 3);
        command(s + 30, 31, {}, 3);
        command(s + 60, 38, args, 3);
    }
    EXPECT_EQ(rec().calibrations, 1);
    EXPECT_TRUE(queue_1236().empty());
    EXPECT_TRUE(written(1).empty());
}

TEST_F(Remote, WhatEachCommandReaches) {
    command(1, 0);
    int seq = 2;
    struct Mode {
        int code, action;
    } modes[] = {{1, REMOTE_TAKEOFF},  {2, REMOTE_STOP},           {3, REMOTE_LAND_KEEP_TARGETS},
                 {5, REMOTE_LOCAL360}, {6, REMOTE_FLIP},           {8, REMOTE_CIRCLE},
                 {9, REMOTE_JUMP},     {37, REMOTE_POSITION_HOLD}, {7, -1}};
    for (const Mode &m : modes) {
        rec().modes.clear();
        command(seq++, m.code, {}, 3);
        if (m.action < 0)
            EXPECT_TRUE(rec().modes.empty()) << m.code;
        else
            EXPECT_EQ(rec().modes, std::vector<int>{m.action}) << m.code;
    }
    command(seq++, 11, {0x2C, 0x01, 0x9C, 0xFF});  // 3.00, -1.00
    ASSERT_EQ(rec().uwb.size(), 1u);
    EXPECT_FLOAT_EQ(rec().uwb[0].first, 3.0f);
    EXPECT_FLOAT_EQ(rec().uwb[0].second, -1.0f);
    command(seq++, 12, {250, 125, 0, 25, 0, 0, 0, 0});
    command(seq++, 12, {0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(rec().motor_tests.size(), 2u);
    EXPECT_EQ(rec().motor_tests[0],
              std::vector<float>({1.0f, 0.5f, 0.0f, 0.1f, 0, 0, 0, 0, 120.0f}));
    EXPECT_EQ(rec().motor_tests[1].back(), 0.0f);
    command(seq++, 13, {40});
    EXPECT_EQ(rec().frame_types, std::vector<int>{40});
    // Refused while armed.
    rec().armed = 1;
    command(seq++, 11, {1, 0, 1, 0});
    command(seq++, 12, {100});
    command(seq++, 13, {41});
    EXPECT_EQ(rec().uwb.size(), 1u);
    EXPECT_EQ(rec().motor_tests.size(), 2u);
    EXPECT_EQ(rec().frame_types.size(), 1u);
    // Mission single commands and settings go to their owner with the bytes.
    for (int code : {14, 15, 16, 29, 40, 41, 42, 44}) {
        rec().missions.clear();
        command(seq++, code, {1, 2, 3});
        ASSERT_EQ(rec().missions.size(), 1u) << code;
        EXPECT_EQ(rec().missions[0].first, code);
        EXPECT_EQ(rec().missions[0].second, Bytes({1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
    }
}

// A new sequence of one stream resets the other: its next frame only sets
// the sequence again; frames repeating a sequence reset nothing.
TEST_F(Remote, TheTwoStreamsResetEachOther) {
    press(1, 0);
    command(50, 0);
    // Interleaved repeats of unchanged sequences: both stay valid.
    for (int i = 0; i < 10; i++) {
        step(sticks_frame(1, 500, 500, 500, 500));
        step(command_frame(50, 0));
    }
    EXPECT_EQ(remote_seq_sticks(), 1);
    EXPECT_EQ(remote_seq_command(), 50);
    command(51, 4);  // runs, and resets the key stream
    EXPECT_EQ(rec().calibrations, 1);
    EXPECT_EQ(remote_seq_sticks(), REMOTE_SEQ_RESET);
    press(2, KEY_ACC_CALIBRATION);  // first after the reset: nothing
    EXPECT_EQ(rec().calibrations, 1);
    EXPECT_EQ(remote_seq_command(), 50 + 1);
    press(3, KEY_ACC_CALIBRATION);  // runs, and resets the command stream
    EXPECT_EQ(rec().calibrations, 2);
    EXPECT_EQ(remote_seq_command(), REMOTE_SEQ_RESET);
    command(52, 4);
    EXPECT_EQ(rec().calibrations, 2);
    command(53, 4);
    EXPECT_EQ(rec().calibrations, 3);
    // A second without commands resets their sequence; sticks keep coming.
    for (int i = 0; i < 510; i++) step(sticks_frame(3, 500, 500, 500, 500));
    EXPECT_EQ(remote_seq_command(), REMOTE_SEQ_RESET);
    EXPECT_EQ(remote_seq_sticks(), 3);
}

TEST_F(Remote, BadFramesChangeNothingAndSplitFramesCountOnce) {
    press(30, 0);
    Bytes bad = sticks_frame(31, 500, 500, 500, 500, KEY_ACC_CALIBRATION);
    bad[15] ^= 0x40;
    Bytes tag150 = sticks_frame(31, 500, 500, 500, 500, KEY_ACC_CALIBRATION);
    tag150[2] = 150;
    tag150[15] = static_cast<uint8_t>(tag150[15] - 31 + 150);
    for (int i = 0; i < 5; i++) {
        step(bad);
        step(tag150);
    }
    EXPECT_EQ(rec().calibrations, 0);
    EXPECT_EQ(remote_seq_sticks(), 30);
    written(2, 16 * 10);  // replies so far
    const Bytes f = sticks_frame(32, 500, 500, 500, 500, KEY_ACC_CALIBRATION);
    step(Bytes(f.begin(), f.begin() + 7));
    step(Bytes(f.begin() + 7, f.end()));
    EXPECT_EQ(rec().calibrations, 1);
    EXPECT_EQ(written(2, 16).size(), 16u);  // one reply
    EXPECT_TRUE(written(2).empty());
}

int16_t le16(const Bytes &b, size_t at) {
    return static_cast<int16_t>(b[at] | (b[at + 1] << 8));
}

TEST_F(Remote, OneReplyPerRelayedMessageWithItsSequenceAndTheKindRotation) {
    rec().att = attitude(20.0f, -20.0f, 135.5f);
    const Bytes own = sonar_frame(100, 2000, 1);
    Bytes frames;
    std::vector<int> seqs;
    for (int i = 0; i < 8; i++) {
        const int seq = i % 2 ? 40 + i : 60 + i;
        step(i % 2 ? command_frame(seq, 0) : sticks_frame(seq, 500, 500, 500, 500));
        seqs.push_back(seq);
        step(own);  // the co-processor's own messages get no reply
    }
    const Bytes all = written(2, 8 * 16);
    ASSERT_EQ(all.size(), 8u * 16u);
    EXPECT_TRUE(written(2).empty());
    const int kinds[8] = {9, 9, 1, 9, 9, 9, 1, 9};  // 10 -> 9 without an IMU report
    for (int i = 0; i < 8; i++) {
        const Bytes r(all.begin() + 16 * i, all.begin() + 16 * (i + 1));
        SCOPED_TRACE("reply " + std::to_string(i));
        EXPECT_EQ(r[0], 0xFC);
        EXPECT_EQ(r[1], 0xFC);
        EXPECT_EQ(r[2], seqs[static_cast<size_t>(i)]);
        int sum = 0;
        for (int k = 2; k < 15; k++) sum += r[static_cast<size_t>(k)];
        EXPECT_EQ(r[15], sum % 256);
        EXPECT_EQ(r[3], kinds[i]);
        if (kinds[i] == 1) {
            EXPECT_EQ(le16(r, 4), 200);
            EXPECT_EQ(le16(r, 6), -200);
            EXPECT_EQ(le16(r, 8), 1355);
            EXPECT_EQ(Bytes(r.begin() + 10, r.begin() + 15), Bytes({74, 5, 2, 40, 3}));
        }
    }
    rec().imu_report = 1;
    for (int i = 0; i < 4; i++) step(sticks_frame(70, 500, 500, 500, 500));
    const Bytes r = written(2, 64);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[3], 10);
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 15),
              Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA}));
    EXPECT_EQ(r[16 + 3], 9);
    EXPECT_EQ(r[32 + 3], 1);
    EXPECT_EQ(r[48 + 3], 9);
}

}  // namespace
