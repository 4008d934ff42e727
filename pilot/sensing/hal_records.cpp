/*
 * Turns raw device bytes into physical values and frames the vision module's serial traffic. The
 * small byte readers assemble integers independently of alignment, and the record decoders scale
 * them, checking length, divisors and results before they write outputs. The vision parser is the
 * one piece with memory between calls: its state lives in the caller's struct, which must be reset
 * before the first byte is fed.
 */
#include "sensing/hal_records.h"

#include <cmath>
#include <cstring>

namespace {

int16_t le_s16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

uint32_t le_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t le_s32(const uint8_t *p) {
    return static_cast<int32_t>(le_u32(p));
}

// 24-bit two's complement, most significant byte first.
int32_t be_s24(const uint8_t *p) {
    int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    // Values with bit 23 set wrap to negative: 0xFFFFFF is 16777215 and becomes -1.
    if (v > 8388607) v -= 16777216;
    return v;
}

}  // namespace

int imu_decode(const uint8_t *rec, size_t len, imu_sample_t *s) {
    if (len < IMU_RECORD_SIZE) return 0;
    s->acc.x = le_s16(rec + 0) * IMU_ACC_SCALE;
    s->acc.y = le_s16(rec + 2) * IMU_ACC_SCALE;
    s->acc.z = le_s16(rec + 4) * IMU_ACC_SCALE;
    const int16_t raw_t = le_s16(rec + 6);
    s->gyro.x = le_s16(rec + 8) * IMU_GYRO_SCALE;
    s->gyro.y = le_s16(rec + 10) * IMU_GYRO_SCALE;
    s->gyro.z = le_s16(rec + 12) * IMU_GYRO_SCALE;
    // The chip type in byte 14 picks the temperature formula and cutoffs: a raw 0 reads 25.0 for
    // type 3 and 36.53 for types 1 and 2.
    switch (rec[14]) {
        case 3:
            s->temp = static_cast<float>(raw_t / 132.48 + 25.0);
            s->cutoff_xy = 100.0f;
            s->cutoff_z = 60.0f;
            break;
        case 1:
        case 2:
            s->temp = static_cast<float>(raw_t / 340.0 + 36.53);
            s->cutoff_xy = 50.0f;
            s->cutoff_z = 30.0f;
            break;
        default:
            break;
    }
    return 1;
}

int dps280_decode(const uint8_t *rec, size_t len, float *pressure_hpa, float *temp_c) {
    if (len < BARO_RECORD_SIZE) return 0;
    const uint32_t kt = le_u32(rec + 8);
    const uint32_t kp = le_u32(rec + 12);
    // Both factors are divisors below, so zero must be refused first.
    if (kt == 0 || kp == 0) return 0;
    const double psc = be_s24(rec + 0) / static_cast<double>(kp);
    const double tsc = be_s24(rec + 3) / static_cast<double>(kt);
    const double c0 = le_s16(rec + 16), c1 = le_s16(rec + 18);
    const double c00 = le_s32(rec + 20), c10 = le_s32(rec + 24);
    const double c01 = le_s16(rec + 28), c11 = le_s16(rec + 30), c20 = le_s16(rec + 32);
    const double c21 = le_s16(rec + 34), c30 = le_s16(rec + 36);
    // Nested form of a cubic in the scaled pressure plus temperature cross terms; the final 0.01
    // turns pascals into hPa.
    const double p =
        (c00 + psc * (c10 + psc * (c20 + psc * c30)) + tsc * c01 + tsc * psc * (c11 + psc * c21)) *
        0.01;
    const double t = c0 * 0.5 + c1 * tsc;
    if (!std::isfinite(p) || !std::isfinite(t) || !(p > 0.0)) return 0;
    *pressure_hpa = static_cast<float>(p);
    *temp_c = static_cast<float>(t);
    return 1;
}

int spl06_decode(const uint8_t *rec, size_t len, float *pressure_hpa, float *temp_c) {
    if (len < BARO_RECORD_SIZE) return 0;
    // Unlike the dps280 record, the coefficients come first here, and the scale factors are
    // signed, so negative ones are refused too.
    const int32_t kp = le_s32(rec + 24);
    const int32_t kt = le_s32(rec + 28);
    if (kp <= 0 || kt <= 0) return 0;
    const float c0 = le_s16(rec + 0), c1 = le_s16(rec + 2);
    const float c00 = static_cast<float>(le_s32(rec + 4)),
                c10 = static_cast<float>(le_s32(rec + 8));
    const float c01 = le_s16(rec + 12), c11 = le_s16(rec + 14), c20 = le_s16(rec + 16);
    const float c21 = le_s16(rec + 18), c30 = le_s16(rec + 20);
    const float psc = static_cast<float>(le_s32(rec + 32)) / static_cast<float>(kp);
    const float tsc = static_cast<float>(le_s32(rec + 36)) / static_cast<float>(kt);
    const float p =
        (c00 + psc * (c10 + psc * (c20 + psc * c30)) + tsc * c01 + tsc * psc * (c11 + psc * c21)) *
        0.01f;
    const float t = c0 * 0.5f + c1 * tsc;
    if (!std::isfinite(p) || !std::isfinite(t) || !(p > 0.0f)) return 0;
    *pressure_hpa = p;
    *temp_c = t;
    return 1;
}

float baro_altitude(float p, float p0) {
    // Equal pressures give 0 m, and lower pressure gives a positive height: 900 against 1000 hPa
    // is about 880 m.
    return static_cast<float>(44330.0 * (1.0 - std::pow(static_cast<double>(p) / p0, 0.19029495)));
}

int flow_decode(const uint8_t *body, size_t len, flow_msg_t *out) {
    if (len < FLOW_MSG_SIZE) return 0;
    float vx, vy;
    // memcpy avoids a misaligned float read from the byte buffer.
    std::memcpy(&vx, body + 4, sizeof vx);
    std::memcpy(&vy, body + 8, sizeof vy);
    // Tested before the first write to out, so a rejected message leaves it as it was.
    if (!std::isfinite(vx) || !std::isfinite(vy)) return 0;
    out->version = static_cast<uint16_t>(body[0] | (body[1] << 8));
    out->vel[0] = vx;
    out->vel[1] = vy;
    out->quality = body[12] / 100.0f;
    out->word[0] = le_u32(body + 16);
    out->word[1] = le_u32(body + 20);
    return 1;
}

void intdev_parser_reset(intdev_parser_t *p) {
    std::memset(p, 0, sizeof *p);
}

int intdev_parser_feed(intdev_parser_t *p, uint8_t byte) {
    switch (p->state) {
        case 0:
            // Bytes ahead of a head are dropped. Only this state looks for one, so 0xCD inside a
            // payload counts as data.
            if (byte == INTDEV_HEAD) {
                p->state = 1;
                p->index = 0;
                p->sum = 0;
            }
            return 0;
        case 1:
            p->payload[p->index++] = byte;
            // The sum wraps at 8 bits: twenty bytes of 0x10 add up to 320 and leave 64.
            p->sum = static_cast<uint8_t>(p->sum + byte);
            if (p->index >= INTDEV_PAYLOAD) p->state = 2;
            return 0;
        default:
            // The parser returns to the head search whether or not the check byte matches.
            p->state = 0;
            return byte == p->sum ? 1 : 0;
    }
}

int intdev_build_frame(const uint8_t *data, size_t len, uint8_t frame[INTDEV_TX_FRAME]) {
    if (len > INTDEV_TX_DATA_MAX) return 0;
    std::memset(frame, 0, INTDEV_TX_FRAME);
    frame[0] = INTDEV_HEAD;
    // With len 0 the pointer is not used, and the frame carries ten zero data bytes.
    if (len) std::memcpy(frame + 1, data, len);
    uint8_t sum = 0;
    // Covers all ten data bytes, padding included, but not the head: data 1, 2, 3 gives 6.
    for (size_t i = 1; i <= 10; i++) sum = static_cast<uint8_t>(sum + frame[i]);
    frame[11] = sum;
    return 1;
}
