// The co-processor's and the remote's frames; see radio_peer.h.
#include "radio_peer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "records.h"

namespace sim {

namespace {

// Builds the bytes that arrive on the radio link during one 10 ms tick. radio_peer_tick asks
// remote for stick, key and command frames, then own for range, battery, status and flow, and
// appends the raw bytes last. Sequence numbers and repeat counters live in RadioPeer and must
// persist between ticks, while radio_switch_apply edits the switches that reach the tick as part
// of its input. Requests are noticed by comparing a counter with the last one seen, so a caller
// bumps the counter to ask for a key or command.
void put_u16(uint8_t *p, unsigned v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

void append(std::vector<uint8_t> *out, const uint8_t f[kRadioFrame]) {
    out->insert(out->end(), f, f + kRadioFrame);
}

// Cycles through 1..99 and skips 0: 98 gives 99, 99 gives 1.
int next_tag(int tag) {
    return tag % 99 + 1;
}

void remote_frame(const RadioPeerInput &in, int tag, int key, int subcode, uint8_t f[kRadioFrame]) {
    if (in.sw.raw_channels)
        radio_remote_channels(tag, in.sw.channels, key, subcode, f);
    else
        radio_remote(tag, in.sticks, key, subcode, f);
}

void remote(RadioPeer *p, const RadioPeerInput &in, unsigned tick, std::vector<uint8_t> *out) {
    uint8_t f[kRadioFrame];
    if (tick % 2 == 0) {
        // Any difference counts as one new press, so several bumps between two even ticks collapse
        // into one. A press during the repeats restarts them with another number.
        if (in.key_seq != p->seen_key_seq) {
            p->seen_key_seq = in.key_seq;
            remote_frame(in, p->stick_tag, 0, 0, f);  // primes a reset stream
            append(out, f);
            p->stick_tag = next_tag(p->stick_tag);
            p->key_frames = kRadioRepeats;
        }
        // The first repeat goes out in the same tick as the priming frame, so ten repeats span ten
        // even ticks. Afterwards the number stays and the key falls back to 0.
        const int key = p->key_frames > 0 ? in.key : 0;
        if (p->key_frames > 0) p->key_frames--;
        remote_frame(in, p->stick_tag, key, key ? in.subcode : 0, f);
        append(out, f);
        return;
    }
    // Same scheme as for keys, but the priming frame carries code 0 and no arguments, and odd
    // ticks stay silent once the repeats run out.
    if (in.sw.cmd_seq != p->seen_cmd_seq) {
        p->seen_cmd_seq = in.sw.cmd_seq;
        radio_command(p->cmd_tag, 0, nullptr, 0, f);
        append(out, f);
        p->cmd_tag = next_tag(p->cmd_tag);
        p->cmd_frames = kRadioRepeats;
    }
    if (p->cmd_frames > 0) {
        p->cmd_frames--;
        radio_command(p->cmd_tag, in.sw.cmd_code, in.sw.cmd_args, 10, f);
        append(out, f);
    }
}

bool own(const RadioPeerInput &in, unsigned tick, std::vector<uint8_t> *out) {
    uint8_t f[kRadioFrame];
    uint8_t p[12] = {};
    if (tick % 4 == 1) {
        if (in.sw.range == RangeMode::Sonar) {
            // Without a valid range, distance and quality go out as 0, but the frame is still sent
            // because it also carries the battery.
            radio_sonar_battery(in.range_ok ? in.range_m : 0, in.range_ok ? 2000 : 0, in.batt_volts,
                                f);
            append(out, f);
        } else if (in.sw.range == RangeMode::Laser) {
            if (in.range_ok) {
                // One count is 0.17 mm, sent high byte first: 1.7 m gives 10000, bytes 00 00 27
                // 10. The clamp keeps the top byte 0.
                const uint32_t count = static_cast<uint32_t>(
                    std::clamp(std::lround(in.range_m / 1.7e-4), 0L, 0xFFFFFFL));
                p[0] = 3;
                p[1] = static_cast<uint8_t>(count >> 24);
                p[2] = static_cast<uint8_t>(count >> 16);
                p[3] = static_cast<uint8_t>(count >> 8);
                p[4] = static_cast<uint8_t>(count);
                radio_frame(kRadioTagOwn, p, f);
                append(out, f);
            }
            radio_sonar_battery(0, 0, in.batt_volts, f);  // the battery reading only
            append(out, f);
        }
    }
    if (tick % 100 == 50) {
        std::memset(p, 0, sizeof p);
        p[0] = 4;
        p[1] = 1;
        radio_frame(kRadioTagOwn, p, f);
        append(out, f);
    }
    if (tick % 10 == 7) {
        // Flow in milliradians per second after the reader's factor 46.1.
        std::memset(p, 0, sizeof p);
        p[0] = 6;
        for (int k = 0; k < 2; k++) {
            // 0.461 rad/s becomes 10 counts; -0.461 becomes -10, which the mask turns into the
            // 16-bit pattern FFF6.
            const long v = std::clamp(std::lround(in.flow_rad[k] * 1000.0 / 46.1), -32768L, 32767L);
            put_u16(p + 1 + 2 * k, static_cast<unsigned>(v) & 0xFFFF);
        }
        p[5] = 150;
        radio_frame(kRadioTagOwn, p, f);
        append(out, f);
    }
    // Must match the conditions under which a battery frame is appended above, since the caller
    // relies on it.
    return tick % 4 == 1 && in.sw.range != RangeMode::Off;
}

}  // namespace

bool radio_switch_apply(RadioSwitches *r, const Action &a) {
    switch (a.kind) {
        case ActionKind::Command:
            r->cmd_code = static_cast<int>(a.v[0]);
            // Clearing first keeps a short command from inheriting the tail of a longer earlier
            // one.
            std::memset(r->cmd_args, 0, sizeof r->cmd_args);
            std::memcpy(r->cmd_args, a.bytes, static_cast<size_t>(std::min(a.nbytes, 10)));
            r->cmd_seq++;
            return true;
        case ActionKind::Channels:
            r->raw_channels = true;
            for (int k = 0; k < 4; k++) r->channels[k] = static_cast<int>(a.v[k]);
            return true;
        case ActionKind::Sticks:
            r->raw_channels = false;  // the sticks take over again
            return false;
        case ActionKind::Range:
            r->range = a.range;
            return true;
        case ActionKind::Radio: {
            // Bytes queue behind those already waiting, and what exceeds the buffer is dropped:
            // with 250 of 256 used, only 6 of 10 new bytes fit.
            const int n = std::min(a.nbytes, static_cast<int>(sizeof r->raw) - r->raw_len);
            std::memcpy(r->raw + r->raw_len, a.bytes, static_cast<size_t>(std::max(n, 0)));
            r->raw_len += std::max(n, 0);
            return true;
        }
        default:
            return false;
    }
}

bool radio_peer_tick(RadioPeer *p, const RadioPeerInput &in, unsigned tick,
                     std::vector<uint8_t> *out) {
    // While the remote is off its counters stand still, so a key or command requested meanwhile is
    // sent once it is back on.
    if (in.remote_on) remote(p, in, tick, out);
    const bool batt = own(in, tick, out);
    out->insert(out->end(), in.sw.raw, in.sw.raw + in.sw.raw_len);
    return batt;
}

void radio_remote_channels(int seq, const int channels[4], int key, int subcode,
                           uint8_t out[kRadioFrame]) {
    uint8_t p[12] = {};
    p[0] = 1;
    // Values are limited only to what 16 bits hold, not to the 0..1000 span of the sticks, so a
    // scenario can send out-of-range channels.
    for (int k = 0; k < 4; k++)
        put_u16(p + 2 + 2 * k, static_cast<unsigned>(std::clamp(channels[k], 0, 65535)));
    p[10] = static_cast<uint8_t>(key);
    p[11] = static_cast<uint8_t>(subcode);
    radio_frame(static_cast<uint8_t>(seq % 100), p, out);
}

void radio_command(int seq, int code, const uint8_t *args, int nargs, uint8_t out[kRadioFrame]) {
    uint8_t p[12] = {};
    p[0] = 2;
    p[1] = static_cast<uint8_t>(code);
    if (args) std::memcpy(p + 2, args, static_cast<size_t>(std::clamp(nargs, 0, 10)));
    radio_frame(static_cast<uint8_t>(seq % 100), p, out);
}

}  // namespace sim
