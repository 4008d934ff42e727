// Writes the binary seed inputs of the fuzz targets (valid frames built by
// the real frame builders) into fuzz/corpus/<target>/:
//     make_seeds SOURCE_DIR
// Run again after a frame layout changes and commit what it wrote.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/radio_codec.h"
#include "link/qvlink_frame.h"
#include "sensing/gps_frames.h"
#include "sensing/hal_records.h"
#include "sensing/uwb_frame.h"

namespace {

std::string g_dir;

void put(const char *target, const char *name, const std::vector<uint8_t> &bytes) {
    std::string path = g_dir + "/fuzz/corpus/" + target + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
}

std::vector<uint8_t> rx(uint8_t tag, std::vector<uint8_t> payload) {
    payload.resize(RADIO_PAYLOAD_SIZE);
    uint8_t out[RADIO_FRAME_SIZE];
    radio_build_rx_frame(tag, payload.data(), out);
    return std::vector<uint8_t>(out, out + RADIO_FRAME_SIZE);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> qv(uint8_t group, uint8_t id, std::vector<uint8_t> payload) {
    uint8_t out[QVLINK_MAX_FRAME];
    int n =
        qvlink_frame_build(out, group, id, payload.data(), static_cast<uint8_t>(payload.size()));
    return std::vector<uint8_t>(out, out + n);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    g_dir = argv[1];
    // Radio: the co-processor's laser, sonar, status and flow messages, and
    // the remote's sticks, keys and commands (each repeated, as relayed).
    put("fuzz_radio", "laser",
        cat({rx(RADIO_TAG_OWN, {3, 0, 0, 0x17, 0x70}), rx(RADIO_TAG_OWN, {3, 0, 0, 0x17, 0x80})}));
    put("fuzz_radio", "sonar", rx(RADIO_TAG_OWN, {5, 0, 120, 0, 200}));
    put("fuzz_radio", "status_flow",
        cat({rx(RADIO_TAG_OWN, {4, 1, 2, 3}), rx(RADIO_TAG_OWN, {6, 1, 0, 2, 0, 200})}));
    put("fuzz_radio", "sticks",
        cat({rx(5, {1, 100, 120, 140, 160, 0}), rx(5, {1, 100, 120, 140, 160, 0}),
             rx(6, {1, 128, 128, 128, 128, 1})}));
    put("fuzz_radio", "command", cat({rx(7, {2, 1}), rx(7, {2, 1}), rx(8, {2, 3, 1, 2})}));
    // UWB: a position frame, two in a row.
    uint8_t f[UWB_FRAME_MAX];
    size_t n = uwb_build_position({1.5f, -2.0f, 0.8f, 0.1f, 0.1f, 0.2f}, f);
    std::vector<uint8_t> one(f, f + n);
    put("fuzz_uwb", "position", one);
    put("fuzz_uwb", "two", cat({one, one}));
    // GPS: the configuration messages and a NAV-PVT with an answer.
    uint8_t u[UBX_FRAME_MAX];
    std::vector<uint8_t> ubx;
    for (size_t len :
         {ubx_cfg_prt(115200, u), ubx_cfg_msg_pvt(u), ubx_cfg_nav5(u), ubx_cfg_rate(u)})
        (void)len;
    std::vector<uint8_t> pvt(UBX_NAV_PVT_LEN, 0);
    pvt[20] = 3, pvt[23] = 9;
    size_t k = ubx_build(UBX_CLASS_NAV, UBX_ID_NAV_PVT, pvt.data(), pvt.size(), u);
    ubx.insert(ubx.end(), u, u + k);
    uint8_t ack[2] = {UBX_CLASS_CFG, UBX_ID_CFG_RATE};
    k = ubx_build(UBX_CLASS_ACK, UBX_ID_ACK_ACK, ack, 2, u);
    ubx.insert(ubx.end(), u, u + k);
    put("fuzz_gps", "ubx", ubx);
    // qvlink: one message of each handled kind; the first byte is the
    // channel and read size.
    auto on = [](uint8_t first, std::vector<uint8_t> frame) {
        frame.insert(frame.begin(), first);
        return frame;
    };
    put("fuzz_qvlink", "versions", on(0x20, cat({qv(0, 1, {}), qv(0, 2, {})})));
    put("fuzz_qvlink", "heartbeat", on(1, qv(0, 3, {})));
    put("fuzz_qvlink", "stream_rate", on(0xff, qv(2, 1, {3, 50})));
    put("fuzz_qvlink", "takeoff", on(0x10, qv(2, 3, {3, 150})));
    put("fuzz_qvlink", "land_args", on(0x11, qv(2, 3, {4, 7, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff})));
    put("fuzz_qvlink", "server", on(0x40, qv(3, 3, {192, 168, 1, 10})));
    // Missions: clear, an item set and read back, the app clock, a run.
    std::vector<uint8_t> item(19, 0);
    item[0] = 0, item[1] = 2, item[2] = 1;
    put("fuzz_qvlink", "mission",
        on(0x7f, cat({qv(3, 0, {1}), qv(3, 2, item), qv(3, 1, {0, 0}), qv(2, 9, {1, 0, 0, 0}),
                      qv(2, 8, {1, 0, 0, 0, 0})})));
    // Records: one of each decoder (the first byte picks it).
    std::vector<uint8_t> imu(1 + 16, 0);
    imu[1] = 1;
    put("fuzz_records", "imu", imu);
    put("fuzz_records", "dps280", {1, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 1,  2,  3,  4,  5, 6,
                                   7, 8,    9,    10,   11,   12,   13,   14, 15, 16, 17, 18});
    put("fuzz_records", "spl06", {2, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 1,  2,  3,  4,  5, 6,
                                  7, 8,    9,    10,   11,   12,   13,   14, 15, 16, 17, 18});
    put("fuzz_records", "flow", {3, 0, 10, 0, 20, 200, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> intdev = {4, INTDEV_HEAD};
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++) {
        intdev.push_back(static_cast<uint8_t>(i * 7));
        sum = static_cast<uint8_t>(sum + i * 7);
    }
    intdev.push_back(sum);
    put("fuzz_records", "intdev", intdev);
    return 0;
}
