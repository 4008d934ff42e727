// The simulated remote and co-processor: every key and command asked for
// reaches a receiver that follows pilot's sequence rules exactly once,
// whatever order they come in; the co-processor's messages by range mode.
#include <gtest/gtest.h>

#include <vector>

#include "radio_peer.h"
#include "records.h"

namespace sim {
namespace {

// A receiver with pilot's rules: a key or command runs on a new tag after a
// valid one; a new tag resets the other stream.
struct Receiver {
    // -1 means no tag is known for that stream: the next frame then only sets the tag, and a key
    // or command it carries is not run.
    int seq1 = -1, seq2 = -1;
    std::vector<int> keys, commands;
    int own = 0, bad = 0;
    // Takes the bytes of one tick, which must be whole frames. The ASSERT macros leave only this
    // method, so the test that called it goes on with the failure recorded.
    void feed(const std::vector<uint8_t> &b) {
        ASSERT_EQ(b.size() % kRadioFrame, 0u);
        for (size_t i = 0; i < b.size(); i += kRadioFrame) {
            const uint8_t *f = b.data() + i;
            ASSERT_EQ(f[0], 0xFD);
            ASSERT_EQ(f[1], 0xFD);
            unsigned sum = f[2];
            for (int k = 3; k < 15; k++) sum += f[k];
            // The checksum is the low byte of the sum of the tag and the twelve payload bytes; the
            // two header bytes stay out. A frame that fails is counted and changes neither
            // stream's tag.
            if ((sum & 0xFF) != f[15]) {
                bad++;
                continue;
            }
            const int tag = f[2];
            const uint8_t *p = f + 3;
            if (tag == 0xFB) {
                own++;
            } else if (p[0] == 1) {
                if (seq1 != -1 && tag != seq1) {
                    // With seq1 at 5 and seq2 at 9, a type 1 frame tagged 6 runs its key and
                    // forgets the 9. The next type 2 frame then only sets a tag, so a sender has
                    // to put out one such frame before a command can run.
                    seq2 = -1;
                    // Zero means no key: the tag still moves on, but nothing is recorded.
                    if (p[10]) keys.push_back(p[10]);
                }
                seq1 = tag;
            } else if (p[0] == 2) {
                if (seq2 != -1 && tag != seq2) {
                    seq1 = -1;
                    if (p[1]) commands.push_back(p[1]);
                }
                seq2 = tag;
            }
        }
    }
};

Action act(ActionKind k, double v0) {
    Action a;
    a.kind = k;
    a.v[0] = v0;
    a.n = 1;
    return a;
}

TEST(RadioPeer, EveryKeyAndCommandRunsOnceInAnyOrder) {
    RadioPeer peer;
    RadioPeerInput in;
    Receiver rx;
    std::vector<int> want_keys, want_cmds;
    // Key and command requests at these ticks, some at the same tick, some
    // after the remote was off for longer than a second.
    struct Ev {
        // Entries must be sorted by tick: the loop below looks only at the next one, so an entry
        // whose tick has passed would block all that follow.
        unsigned tick;
        int key, cmd;
        bool off;
    } evs[] = {{10, 4, 0, false},   {10, 0, 31, false},  {13, 0, 38, false},  {14, 5, 0, false},
               {40, 6, 0, false},   {41, 0, 4, false},   {60, 0, 0, true},    {200, 8, 0, false},
               {200, 0, 12, false}, {400, 31, 0, false}, {402, 32, 0, false}, {404, 0, 33, false}};
    size_t next = 0;
    for (unsigned tick = 0; tick < 800; tick++) {
        while (next < sizeof evs / sizeof evs[0] && evs[next].tick == tick) {
            const Ev &e = evs[next++];
            // From tick 60 the remote stays off until the key at tick 200 switches it on again,
            // long enough for both streams' tags to expire.
            if (e.off) in.remote_on = false;
            if (e.key) {
                in.remote_on = true;
                in.key = e.key;
                in.key_seq++;
                want_keys.push_back(e.key);
            }
            if (e.cmd) {
                in.remote_on = true;
                radio_switch_apply(&in.sw, act(ActionKind::Command, e.cmd));
                want_cmds.push_back(e.cmd);
            }
        }
        std::vector<uint8_t> out;
        radio_peer_tick(&peer, in, tick, &out);
        rx.feed(out);
        // pilot's one-second resets
        static int quiet1 = 0, quiet2 = 0;
        bool had1 = false, had2 = false;
        for (size_t i = 0; i < out.size(); i += kRadioFrame) {
            // Tags below 100 pick out the remote's frames. The co-processor's carry 0xFB, and
            // their next byte is a message id that could be mistaken for a stream number.
            if (out[i + 2] < 100 && out[i + 3] == 1) had1 = true;
            if (out[i + 2] < 100 && out[i + 3] == 2) had2 = true;
        }
        quiet1 = had1 ? 0 : quiet1 + 1;
        quiet2 = had2 ? 0 : quiet2 + 1;
        // A hundred ticks make the second, so a tick is 10 ms. After the reset a frame only sets
        // the tag again, as at the start.
        if (quiet1 >= 100) rx.seq1 = -1;
        if (quiet2 >= 100) rx.seq2 = -1;
    }
    // Comparing whole vectors catches a lost, a repeated and a reordered entry alike.
    EXPECT_EQ(rx.keys, want_keys);
    EXPECT_EQ(rx.commands, want_cmds);
    EXPECT_EQ(rx.bad, 0);
}

TEST(RadioPeer, RangeModesAndRawBytes) {
    struct Case {
        RangeMode mode;
        int sonar, laser;  // frames of each id in 1 s
    } cases[] = {{RangeMode::Sonar, 25, 0}, {RangeMode::Laser, 25, 25}, {RangeMode::Off, 0, 0}};
    for (const Case &c : cases) {
        RadioPeer peer;
        RadioPeerInput in;
        // With the remote off, every frame must carry the co-processor's tag, which the assertion
        // in the loop relies on.
        in.remote_on = false;
        in.range_ok = true;
        in.range_m = 1.5;
        in.sw.range = c.mode;
        int sonar = 0, laser = 0, status = 0, flow = 0;
        for (unsigned tick = 0; tick < 100; tick++) {
            std::vector<uint8_t> out;
            radio_peer_tick(&peer, in, tick, &out);
            for (size_t i = 0; i < out.size(); i += kRadioFrame) {
                ASSERT_EQ(out[i + 2], 0xFB);
                const uint8_t id = out[i + 3];
                sonar += id == 5;
                laser += id == 3;
                status += id == 4;
                flow += id == 6;
                if (id == 3) {
                    // The count is sent high byte first. 1.5 m is 8823.5 units of 1.7e-4 m, so
                    // either neighbouring whole count lands within the 1e-4 tolerance: 8823 gives
                    // 1.49991.
                    const uint32_t n = (uint32_t(out[i + 4]) << 24) | (out[i + 5] << 16) |
                                       (out[i + 6] << 8) | out[i + 7];
                    EXPECT_NEAR(n * 1.7e-4, 1.5, 1e-4);
                }
            }
        }
        EXPECT_EQ(sonar, c.sonar);
        EXPECT_EQ(laser, c.laser);
        // Status and flow do not depend on the range mode: one status and ten flow frames are due
        // in the second even with ranging off.
        EXPECT_EQ(status, 1);
        EXPECT_EQ(flow, 10);
    }
    RadioPeer peer;
    RadioPeerInput in;
    in.remote_on = false;
    in.sw.range = RangeMode::Off;
    Action raw;
    raw.kind = ActionKind::Radio;
    raw.bytes[0] = 0xAB;
    raw.bytes[1] = 0xCD;
    raw.nbytes = 2;
    ASSERT_TRUE(radio_switch_apply(&in.sw, raw));
    std::vector<uint8_t> out;
    // The output must be the two raw bytes and nothing else, without header or checksum. That is
    // why remote and ranging are off and the tick is one where no periodic frame falls due.
    radio_peer_tick(&peer, in, 2, &out);
    EXPECT_EQ(out, std::vector<uint8_t>({0xAB, 0xCD}));
}

}  // namespace
}  // namespace sim
