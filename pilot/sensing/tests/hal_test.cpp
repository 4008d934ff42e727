// The device table against fixture files under a temporary board root.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cmath>
#include <cstring>

#include "sensing/hal_stm8s.h"
#include "sensing_fixture.h"

namespace {

using namespace sensingtest;

// Builds a 40-byte DPS280 record with the raw pressure high byte first, unlike the coefficients.
// Unset coefficients stay zero and drop out of the formula, so `raw_p` = 4096 with kP = 4096 gives
// 1000 + 100 = 1100 hPa.
Bytes dps280_record(int raw_p) {
    // c00 = 100000 Pa, c10 = 10000: pressure = 1000 + 100 * raw_p / kp hPa.
    Bytes b(40, 0);
    b[0] = static_cast<uint8_t>(raw_p >> 16);
    b[1] = static_cast<uint8_t>(raw_p >> 8);
    b[2] = static_cast<uint8_t>(raw_p);
    b[8] = 1;                    // kT = 1
    b[12] = 0x00, b[13] = 0x10;  // kP = 4096
    // The temperature is half of c0 here, as the raw temperature is left at zero.
    put16(b, 16, 50);            // c0: 25 deg C
    const int32_t c00 = 100000, c10 = 10000;
    std::memcpy(&b[20], &c00, 4);
    std::memcpy(&b[24], &c10, 4);
    return b;
}

// The raw pressure stays zero, so the result is c00 alone: 90000 Pa, or 900 hPa. That differs from
// the DPS280 record in pressure and temperature, so a test can tell which sensor answered. The
// scale factors are set to 1 and not left at the zero fill.
Bytes spl06_record() {
    Bytes b(40, 0);
    put16(b, 0, 40);  // 20 deg C
    const int32_t c00 = 90000, kp = 1, kt = 1;
    std::memcpy(&b[4], &c00, 4);
    std::memcpy(&b[24], &kp, 4);
    std::memcpy(&b[28], &kt, 4);
    return b;
}

Bytes repeat(const Bytes &rec, int n) {
    Bytes out;
    for (int i = 0; i < n; i++) append(out, rec);
    return out;
}

class DeviceTable : public Board {};

TEST_F(DeviceTable, ProbesTheSlotsThatOpen) {
    // Presence is decided when `probe()` opens the device, so the fixture files have to exist
    // before it. The flow, image and serial slots checked below are present without a file written
    // by this test.
    write("/dev/icm_imu", {});
    write("/dev/dps280", {});
    probe();
    EXPECT_EQ(hal_present(HAL_SLOT_ICM_IMU), 1);
    EXPECT_EQ(hal_present(HAL_SLOT_STM8S), 0);
    EXPECT_EQ(hal_present(HAL_SLOT_DPS280), 1);
    EXPECT_EQ(hal_present(HAL_SLOT_SPL06), 0);
    EXPECT_EQ(hal_present(HAL_SLOT_MAG), 0);  // empty open step
    EXPECT_EQ(hal_present(HAL_SLOT_FLOW_LINUX), 1);
    EXPECT_EQ(hal_present(HAL_SLOT_IMG_TRANS), 1);
    EXPECT_EQ(hal_present(HAL_SLOT_EXT_UART), 1);
    EXPECT_EQ(hal_present(HAL_SLOT_INT_DEV0), 1);
    // The probe stops short of these slots, so they stay absent whatever driver they hold.
    for (int s = 14; s < HAL_SLOT_COUNT; s++) EXPECT_EQ(hal_present(s), 0) << s;
    vec3_t m;
    EXPECT_EQ(hal_mag_read(0.002f, &m), 0);
    EXPECT_EQ(hal_heater_set(1.0f), 0);  // no motor driver
}

// A radio-link driver plugged into slot 8 that says who was asked.
int g_link_present = 1;
// The counters show whether a driver was called at all, which return values alone would not tell.
int g_link_range_calls = 0, g_link_flow_calls = 0;
// The result decides whether the slot counts as present. It is asked during `probe()`, so a change
// to `g_link_present` takes effect at the next probe.
int link_open() {
    return g_link_present;
}
int link_range(float, float *r, int *st, int *v) {
    g_link_range_calls++;
    *r = 8.0f;
    *st = 0;
    *v = 1;
    return 1;
}
// Returns 8 in its values, the slot number, so a caller can recognise who answered.
int link_flow(float, float vel[2], float *q, int *ver) {
    g_link_flow_calls++;
    vel[0] = vel[1] = 8.0f;
    *q = 1.0f;
    *ver = 8;
    return 1;
}
// Operations not named in these initialisers are null, so this driver offers reading and nothing
// else.
const hal_flow_ops LINK_FLOW = {.read = link_flow};
const hal_range_ops LINK_RANGE = {.read = link_range};
const hal_driver_t LINK = {.open = link_open, .flow = &LINK_FLOW, .range = &LINK_RANGE};

TEST_F(DeviceTable, DispatchersAskTheFirstPresentSlotInOrder) {
    // Kept so that the original driver can be put back at the end; the driver table outlives a
    // single test.
    const hal_driver_t *flow = hal_get_driver(HAL_SLOT_FLOW_LINUX);
    ASSERT_EQ(hal_set_driver(HAL_SLOT_XN297L, &LINK), 1);
    // Valid slots end at `HAL_SLOT_COUNT - 1`, so this index is refused.
    EXPECT_EQ(hal_set_driver(HAL_SLOT_COUNT, &LINK), 0);
    g_link_range_calls = g_link_flow_calls = 0;
    float r = 0, vel[2] = {0, 0}, q = 0;
    int st = 0, v = 0, ver = 0;

    // Range: slot 8 comes before the vision module (slot 13), even when it
    // has nothing new. Flow: the flow queue (slot 5) comes first.
    g_link_present = 1;
    probe();
    EXPECT_EQ(hal_present(HAL_SLOT_XN297L), 1);
    EXPECT_EQ(hal_range_read(0.002f, &r, &st, &v), 1);
    EXPECT_EQ(r, 8.0f);
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 0);  // empty queue answers
    EXPECT_EQ(g_link_flow_calls, 0);

    // Without the flow queue the link serves the flow.
    ASSERT_EQ(hal_set_driver(HAL_SLOT_FLOW_LINUX, nullptr), 1);
    // Replacing a driver is followed by a new probe, which works out again which slots are
    // present.
    probe();
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 1);
    EXPECT_EQ(ver, 8);

    // Without the link the vision module's range is asked (none yet).
    g_link_present = 0;
    probe();
    // Taken before the read, so the comparison below shows that the absent link was not called and
    // not merely that no range came back.
    const int calls = g_link_range_calls;
    EXPECT_EQ(hal_range_read(0.002f, &r, &st, &v), 0);
    EXPECT_EQ(g_link_range_calls, calls);

    hal_set_driver(HAL_SLOT_FLOW_LINUX, flow);
    hal_set_driver(HAL_SLOT_XN297L, nullptr);
}

// A driver of a kind without the asked operation is passed over, as one
// that is not of the kind at all.
int g_aux_calls = 0;
int aux_only(float, float out[2], int *aux) {
    g_aux_calls++;
    out[0] = out[1] = 0.5f;
    *aux = 3;
    return 1;
}
// Has a flow table but a null `read`, which is the combination the next test needs: the right kind
// of driver without the wanted operation.
const hal_flow_ops AUX_ONLY_FLOW = {.aux_read = aux_only};
const hal_driver_t AUX_ONLY = {.open = link_open, .flow = &AUX_ONLY_FLOW};

TEST_F(DeviceTable, KindWithoutTheOperationIsPassedOver) {
    const hal_driver_t *flow = hal_get_driver(HAL_SLOT_FLOW_LINUX);
    ASSERT_EQ(hal_set_driver(HAL_SLOT_FLOW_LINUX, nullptr), 1);
    ASSERT_EQ(hal_set_driver(HAL_SLOT_XN297L, &AUX_ONLY), 1);
    ASSERT_EQ(hal_set_driver(HAL_SLOT_SERIAL_FLOW, &AUX_ONLY), 1);
    // `link_open` is shared with the driver above, so this makes slot 8 present for the probe.
    g_link_present = 1;
    probe();
    float vel[2] = {0, 0}, q = 0, out[2] = {0, 0};
    int ver = 0, aux = 0;
    // Slot 8 is present, yet its missing `read` must be skipped and not called through a null
    // pointer.
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 0);
    EXPECT_EQ(g_aux_calls, 0);
    // Slot 22 is beyond the probed slots: never present, never asked.
    EXPECT_EQ(hal_flow_aux_read(0.002f, out, &aux), 0);
    EXPECT_EQ(g_aux_calls, 0);
    hal_set_driver(HAL_SLOT_FLOW_LINUX, flow);
    hal_set_driver(HAL_SLOT_XN297L, nullptr);
    hal_set_driver(HAL_SLOT_SERIAL_FLOW, nullptr);
}

TEST_F(DeviceTable, FirstBarometerOnlyEveryFortyMillisecondsWithGroundReference) {
    // 100 records are enough: at one read per 21 calls the 1000 cycles below use fewer than 50.
    write("/dev/dps280", repeat(dps280_record(4096), 100));
    write("/dev/spl06", repeat(spl06_record(), 100));
    probe();
    ASSERT_EQ(hal_present(HAL_SLOT_DPS280), 1);
    ASSERT_EQ(hal_present(HAL_SLOT_SPL06), 1);

    int reads = 0, first_valid = -1;
    float p = 0, alt = -1, t = 0;
    for (int cycle = 1; cycle <= 1000; cycle++) {  // 2 s at 2 ms
        // A read that leaves `valid` untouched would look valid at once through the -1, and then
        // fail the lower bound on `first_valid`.
        int valid = -1;
        if (!hal_baro_read(0.002f, &p, &alt, &t, &valid)) continue;
        reads++;
        EXPECT_NEAR(p, 1100.0f, 1e-3f);
        EXPECT_NEAR(t, 25.0f, 1e-5f);
        if (valid && first_valid < 0) {
            first_valid = cycle;
            // The pressure is constant, so it equals the ground reference and the altitude is
            // exactly zero.
            EXPECT_EQ(alt, 0.0f);
        }
        if (first_valid < 0) {
            EXPECT_EQ(valid, 0);
            // More than 1 s is over 500 cycles, and the next read follows within about 20 more.
            EXPECT_LE(cycle, 520);
        }
    }
    // A read when the accumulator exceeds 0.04 s: every 21st call.
    EXPECT_GE(reads, 1000 / 21);
    // Twenty steps of 0.002 may land just above or below 0.04 in floating point, so both 20 and 21
    // calls per read are allowed.
    EXPECT_LE(reads, 1000 / 20);
    EXPECT_GT(first_valid, 500);  // after more than 1 s
    // At 40 bytes a record, the file offset shows that each reported read consumed exactly one
    // record. The second barometer's offset of 0 shows that it was opened but not read.
    EXPECT_EQ(offsets("/dev/dps280"), std::vector<long>{40L * reads});
    EXPECT_EQ(offsets("/dev/spl06"), std::vector<long>{0});
}

TEST_F(DeviceTable, SecondBarometerWhenTheFirstIsMissing) {
    write("/dev/spl06", repeat(spl06_record(), 10));
    probe();
    float p = 0, alt = 0, t = 0;
    int valid = 0, got = 0;
    // 100 calls are 0.2 s, several times the 40 ms between reads.
    for (int i = 0; i < 100 && !got; i++) got = hal_baro_read(0.002f, &p, &alt, &t, &valid);
    ASSERT_EQ(got, 1);
    EXPECT_NEAR(p, 900.0f, 1e-3f);
    EXPECT_NEAR(t, 20.0f, 1e-5f);
}

TEST_F(DeviceTable, ImuEveryCallAndShortRecordIsNoSample) {
    Bytes data = repeat(imu_record_si(0, 0, 9.80665f, 0, 0, 0.5f, 40), 3);
    // Three records of 16 bytes and a rest of 10, so the fourth read comes up short and the fifth
    // finds nothing.
    data.resize(data.size() + 10, 0);  // a torn last record
    write("/dev/icm_imu", data);
    probe();
    imu_sample_t s = {};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(hal_imu_read(0.002f, &s), 1);
        EXPECT_NEAR(s.acc.z, 9.80665f, 2e-3f);
        EXPECT_NEAR(s.gyro.z, 0.5f, 1e-3f);
        EXPECT_NEAR(s.temp, 40.0f, 0.01f);
        EXPECT_EQ(s.cutoff_xy, 100.0f);
    }
    EXPECT_EQ(hal_imu_read(0.002f, &s), 0);  // 10 bytes
    EXPECT_EQ(hal_imu_read(0.002f, &s), 0);  // end of data
}

TEST_F(DeviceTable, ImuReopenClosesTheOldDescriptor) {
    write("/dev/icm_imu", repeat(imu_record_si(0, 0, 9.8f, 0, 0, 0, 30), 4));
    probe();
    EXPECT_EQ(offsets("/dev/icm_imu").size(), 1u);
    for (int i = 0; i < 5; i++) ASSERT_EQ(hal_imu_open(), 1);
    // The list holds one offset per open descriptor. A size of one after five more opens shows
    // that each one closed its predecessor.
    EXPECT_EQ(offsets("/dev/icm_imu").size(), 1u);
}

// System V messages start with a `long` type that must be positive. The sizes given to `msgsnd`
// and `msgrcv` leave it out and count the body only.
struct Msg {
    long mtype;
    uint8_t body[64];
};

// `body` must fit the 64 bytes of `Msg`. IPC_NOWAIT turns a full queue into an error and not a
// hang.
int send(int qid, const Bytes &body, long type = 1) {
    Msg m = {type, {}};
    std::memcpy(m.body, body.data(), body.size());
    return msgsnd(qid, &m, body.size(), IPC_NOWAIT);
}

// Lays out a 28-byte flow message: version 7 in byte 0, the two velocities as floats at 4 and 8,
// and quality in percent at 12, so 90 is read back as 0.9.
Bytes flow_body(float x, float y, uint8_t q) {
    Bytes b(28, 0);
    b[0] = 7;
    std::memcpy(&b[4], &x, 4);
    std::memcpy(&b[8], &y, 4);
    b[12] = q;
    return b;
}

TEST_F(DeviceTable, FlowQueueSurvivesOddMessages) {
    probe();
    // Opened without IPC_CREAT, so it succeeds only if `probe()` has already created the queue.
    const int qid = msgget(1234, 0666);
    ASSERT_GE(qid, 0);
    float vel[2] = {0, 0}, q = 0;
    int ver = 0;
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 0);  // empty

    Bytes big = flow_body(0.5f, -0.25f, 90);
    // A plain `msgrcv` refuses a message larger than its buffer and leaves it at the head of the
    // queue, where it would block the ones behind it. The first 28 bytes remain a valid reading.
    big.resize(48, 0xFF);
    ASSERT_EQ(send(qid, big), 0);                              // oversized: cut, not stuck
    ASSERT_EQ(send(qid, Bytes(10, 0x42)), 0);                  // short: dropped
    ASSERT_EQ(send(qid, flow_body(std::nanf(""), 0, 50)), 0);  // NaN: dropped
    ASSERT_EQ(send(qid, flow_body(1.25f, 2.5f, 40), 3), 0);    // any type

    ASSERT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 1);
    EXPECT_EQ(vel[0], 0.5f);
    EXPECT_EQ(vel[1], -0.25f);
    EXPECT_FLOAT_EQ(q, 0.9f);
    EXPECT_EQ(ver, 7);
    // Each call takes one message in order, also when it is dropped. These two calls use up the
    // short one and the NaN, and only then comes the fourth message.
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 0);
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 0);
    ASSERT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 1);
    EXPECT_EQ(vel[0], 1.25f);
    EXPECT_EQ(vel[1], 2.5f);
    EXPECT_FLOAT_EQ(q, 0.4f);
    EXPECT_EQ(hal_flow_read(0.002f, vel, &q, &ver), 0);
}

TEST_F(DeviceTable, ImageProcessChannel) {
    probe();
    const int in = msgget(1235, 0666), out = msgget(1236, 0666);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(img_trans_linux_send(9, 1, 2, 3, 4), 1);
    Msg m = {};
    // The return value counts the body: command, four parameters and three zero bytes.
    ASSERT_EQ(msgrcv(out, &m, sizeof m.body, 0, IPC_NOWAIT), 8);
    EXPECT_EQ(m.mtype, 1);
    const uint8_t expect[8] = {9, 1, 2, 3, 4, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.body, expect, 8), 0);

    uint8_t cmd = 0, a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(img_trans_linux_read(&cmd, &a, &b, &c, &d), 0);
    ASSERT_EQ(send(in, Bytes{5, 6, 7}), 0);   // too short for its parameters
    ASSERT_EQ(send(in, Bytes(40, 0x11)), 0);  // oversized
    ASSERT_EQ(send(in, Bytes{8, 10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0}), 0);
    // The three-byte message is consumed although it yields nothing, so the next read gets the
    // oversized one.
    EXPECT_EQ(img_trans_linux_read(&cmd, &a, &b, &c, &d), 0);
    ASSERT_EQ(img_trans_linux_read(&cmd, &a, &b, &c, &d), 1);
    EXPECT_EQ(cmd, 0x11);
    ASSERT_EQ(img_trans_linux_read(&cmd, &a, &b, &c, &d), 1);
    EXPECT_EQ(cmd, 8);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(d, 40);
}

// Builds a 22-byte frame: CD, 20 payload bytes and their sum without the CD. Payload bytes 0 to 16
// hold 1 to 17, then come the distance, low byte first, and the status. For 1000 mm the distance
// is E8 03 and the check byte 84 (hex). A nonzero `bad` spoils only that check byte.
Bytes intdev_frame(int mm, int status, int bad = 0) {
    Bytes f = {0xCD};
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++) {
        uint8_t v = static_cast<uint8_t>(i < 17 ? i + 1 : 0);
        if (i == 17) v = static_cast<uint8_t>(mm & 0xFF);
        if (i == 18) v = static_cast<uint8_t>(mm >> 8);
        if (i == 19) v = static_cast<uint8_t>(status);
        f.push_back(v);
        sum = static_cast<uint8_t>(sum + v);
    }
    f.push_back(static_cast<uint8_t>(sum + bad));
    return f;
}

TEST_F(DeviceTable, VisionModuleFramesAndRange) {
    // Port 1 is a plain file here; the ext-uart open step writes its 16
    // zero bytes over the first 16 bytes.
    Bytes port(16, 0x77);
    append(port, intdev_frame(1000, 0));
    append(port, intdev_frame(500, 0, 1));  // wrong check byte
    append(port, intdev_frame(2000, 0));
    write("/dev/ttyS1", port);
    probe();

    uint8_t payload[20] = {};
    float r = 0;
    int st = 0, valid = 0;
    uart_poll();  // bytes 16..79: first frame, the bad one, part of the third
    ASSERT_EQ(hal_intdev_read(payload, 20), 1);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(payload[16], 17);
    ASSERT_EQ(hal_range_read(0.002f, &r, &st, &valid), 1);
    EXPECT_NEAR(r, 0.4f, 1e-6f);  // 0.4 * 1.0 m + 0.6 * 0
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(hal_range_read(0.002f, &r, &st, &valid), 0);  // once per frame

    // The third frame starts at byte 60, so the first poll delivered 20 of its 22 bytes and this
    // one brings the last two.
    uart_poll();  // the rest of the third frame
    // Cleared so that the zero at index 4 shows how far the copy went.
    std::memset(payload, 0, sizeof payload);
    ASSERT_EQ(hal_intdev_read(payload, 4), 1);
    EXPECT_EQ(payload[3], 4);
    EXPECT_EQ(payload[4], 0);  // only `len` bytes copied
    ASSERT_EQ(hal_range_read(0.002f, &r, &st, &valid), 1);
    // That is 1.04 m. Had the bad frame's 0.5 m entered the filter, the previous value would be
    // 0.44 and not 0.4.
    EXPECT_NEAR(r, 0.4f * 2.0f + 0.6f * 0.4f, 1e-6f);
}

TEST_F(DeviceTable, VisionModuleWriteLimit) {
    write("/dev/ttyS1", {});
    probe();
    const Bytes before = read("/dev/ttyS1");
    ASSERT_EQ(before.size(), 16u);  // the ext-uart zeros
    const uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // A frame carries at most ten data bytes, and one more is refused with nothing written at all.
    EXPECT_EQ(hal_intdev_write(data, 11), 0);
    EXPECT_EQ(read("/dev/ttyS1"), before);
    EXPECT_EQ(hal_intdev_write(data, 2), 1);
    Bytes after = read("/dev/ttyS1");
    ASSERT_EQ(after.size(), 28u);
    const Bytes frame(after.begin() + 16, after.end());
    // Twelve bytes: the header, the two data bytes padded with zeros to ten, and the sum 1 + 2 =
    // 3, which leaves out the header.
    EXPECT_EQ(frame, (Bytes{0xCD, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
}

TEST_F(DeviceTable, ExtUartFramed) {
    write("/dev/ttyS1", {});
    probe();
    const uint8_t data[3] = {0x10, 0x20, 0xF0};
    EXPECT_EQ(hal_extuart_write_framed(data, 3), 1);
    Bytes after = read("/dev/ttyS1");
    const Bytes frame(after.begin() + 16, after.end());
    // The check byte is the low byte of the data sum: 10 + 20 + F0 = 120 (hex), so 20. The two
    // header bytes are not included.
    EXPECT_EQ(frame, (Bytes{0xAD, 0xFA, 0x10, 0x20, 0xF0, 0x20}));
}

TEST_F(DeviceTable, HeaterDutyTravelsInTheMotorFrame) {
    write("/dev/STM8s", {});
    probe();
    ASSERT_EQ(hal_present(HAL_SLOT_STM8S), 1);
    ASSERT_EQ(hal_heater_set(0.5f), 1);
    const float off[4] = {0, 0, 0, 0};
    ASSERT_EQ(hal_motor_write(off, 4), 1);
    ASSERT_EQ(hal_heater_set(1.0f), 1);
    ASSERT_EQ(hal_motor_write(off, 4), 1);
    ASSERT_EQ(hal_motor_send_code(250), 1);
    // Five calls leave three frames of six bytes, so setting the heater writes nothing itself. Its
    // duty goes out as the last byte of the next motor frame: 0.5 × 249 = 124.5 is cut to 124, and
    // full power is 249. A motor code fills the rest of its frame with FF.
    EXPECT_EQ(read("/dev/STM8s"),
              (Bytes{0, 0, 0, 0, 0, 124, 0, 0, 0, 0, 0, 249, 0xFF, 0xFF, 0xFF, 0xFF, 250, 0xFF}));
}

TEST_F(DeviceTable, BatteryStatusAtMostEveryFifthOfASecond) {
    Bytes rec(8, 0);
    // The status is stored low byte first: 34 12 reads as 0x1234.
    rec[0] = 0x34;
    rec[1] = 0x12;
    write("/dev/lradc_battery", repeat(rec, 20));
    probe();
    int status = 0, got = 0;
    // `got` adds up the returns, so it is the number of real reads in 500 calls.
    for (int i = 0; i < 500; i++) got += hal_batt_status_read(0.002f, &status);  // 1 s
    EXPECT_GE(got, 4);  // exceeds 0.2 s on every 100th or 101st call
    EXPECT_LE(got, 5);
    EXPECT_EQ(status, 0x1234);
}

}  // namespace
