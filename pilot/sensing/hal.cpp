#include "sensing/hal.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "core/board.h"
#include "core/console.h"
#include "core/uart.h"
#include "sensing/hal_stm8s.h"

namespace {

uint8_t present[HAL_SLOT_COUNT];

void debug_open_failed(const char *what, const char *node) {
    if (console_debug_enabled(MOD_HAL))
        console_debugf(MOD_HAL, "open %s failed (%s)\r\n", what, node);
}

int open_node(const char *node, int flags) {
    BoardPath p;
    return open(board_path(p, node), flags | O_CLOEXEC | O_NONBLOCK);
}

// (Re)opens a read-only sensor node, closing the old descriptor first, and
// prints the "use" line or the DEBUG failure line; 1 when present.
int reopen_sensor(int *fd, const char *node, const char *name, const char *what) {
    if (*fd >= 0) close(*fd);
    *fd = open_node(node, O_RDONLY);
    if (*fd < 0) {
        debug_open_failed(what, node);
        return 0;
    }
    console_infof(MOD_HAL, "use %s\r\n", name);
    return 1;
}

// Reads exactly one record of `size` bytes; anything else is no sample.
int read_record(int fd, uint8_t *buf, size_t size) {
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, size);
    return n == static_cast<ssize_t>(size) ? 1 : 0;
}

// Rate limit shared by the polled devices: returns 1 once the accumulated
// time exceeds `period`, and starts over.
int rate_due(float *acc, float dt, float period) {
    *acc += dt;
    if (*acc <= period) return 0;
    *acc = 0.0f;
    return 1;
}

// ---- slot 0: /dev/icm_imu -------------------------------------------------

const char *const IMU_NODE = "/dev/icm_imu";
int imu_fd = -1;
imu_sample_t imu_last;

int icm_open() {
    return reopen_sensor(&imu_fd, IMU_NODE, "icm imu", "icm imu");
}

int icm_read(float, imu_sample_t *s) {
    uint8_t rec[IMU_RECORD_SIZE];
    if (!read_record(imu_fd, rec, sizeof rec)) return 0;
    if (!imu_decode(rec, sizeof rec, &imu_last)) return 0;
    *s = imu_last;
    return 1;
}

// ---- slots 2, 3: barometers -------------------------------------------------

struct baro_dev {
    const char *node;
    const char *name;  // in the "use" line
    const char *what;  // in the failure line
    int (*decode)(const uint8_t *, size_t, float *, float *);
    int fd;
    float rate_acc;
    float run_time;
    float p0;
    int p0_set;
};

baro_dev dps280 = {"/dev/dps280", "dps280 baro", "dps280", dps280_decode, -1, 0, 0, 0, 0};
baro_dev spl06 = {"/dev/spl06", "spl06 baro", "spl06", spl06_decode, -1, 0, 0, 0, 0};

int baro_open(baro_dev *b) {
    b->rate_acc = 0.0f;
    b->run_time = 0.0f;
    b->p0_set = 0;
    return reopen_sensor(&b->fd, b->node, b->name, b->what);
}

int baro_read(baro_dev *b, float dt, float *pressure, float *alt, float *temp, int *valid) {
    b->run_time += dt;
    if (!rate_due(&b->rate_acc, dt, 0.04f)) return 0;
    uint8_t rec[BARO_RECORD_SIZE];
    if (!read_record(b->fd, rec, sizeof rec)) return 0;
    float p = 0.0f, t = 0.0f;
    if (!b->decode(rec, sizeof rec, &p, &t)) return 0;
    if (!b->p0_set && b->run_time > 1.0f) {
        b->p0 = p;
        b->p0_set = 1;
    }
    *pressure = p;
    *temp = t;
    if (!b->p0_set) {
        *alt = 0.0f;
        *valid = 0;
        return 1;
    }
    *alt = baro_altitude(p, b->p0);
    *valid = 1;
    return 1;
}

int dps280_open() {
    return baro_open(&dps280);
}
int spl06_open() {
    return baro_open(&spl06);
}
int dps280_read(float dt, float *p, float *a, float *t, int *v) {
    return baro_read(&dps280, dt, p, a, t, v);
}
int spl06_read(float dt, float *p, float *a, float *t, int *v) {
    return baro_read(&spl06, dt, p, a, t, v);
}

// ---- slot 5: flow_linux message queue -----------------------------------------

// Queue messages carry the platform's `long` type in front of the body.
struct flow_mq_msg {
    long mtype;
    uint8_t body[FLOW_MSG_SIZE];
};

int flow_qid = -1;

int flow_linux_open() {
    flow_qid = msgget(static_cast<key_t>(1234), IPC_CREAT | 0666);
    if (flow_qid < 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "create msg failed for flow_linux\r\n");
        return 0;
    }
    console_infof(MOD_HAL, "use flow_linux\r\n");
    return 1;
}

// One non-blocking receive of any type. An oversized message is cut to the
// body size (so it cannot block the queue); a short one is dropped.
ssize_t mq_receive(int qid, void *msg, size_t body) {
    if (qid < 0) return -1;
    return msgrcv(qid, msg, body, 0, IPC_NOWAIT | MSG_NOERROR);
}

int flow_linux_read(float, float vel[2], float *quality, int *version) {
    flow_mq_msg m;
    std::memset(&m, 0, sizeof m);
    ssize_t n = mq_receive(flow_qid, &m, sizeof m.body);
    if (n != static_cast<ssize_t>(sizeof m.body)) return 0;
    flow_msg_t f;
    if (!flow_decode(m.body, sizeof m.body, &f)) return 0;
    vel[0] = f.vel[0];
    vel[1] = f.vel[1];
    *quality = f.quality;
    *version = f.version;
    return 1;
}

// ---- slot 6: /dev/lradc_battery --------------------------------------------

const char *const BATT_NODE = "/dev/lradc_battery";
int batt_fd = -1;
float batt_acc;

int batt_linux_open() {
    return reopen_sensor(&batt_fd, BATT_NODE, "batt linux", "batt linux");
}

int batt_linux_status(float dt, int *status) {
    if (!rate_due(&batt_acc, dt, 0.2f)) return 0;
    uint8_t rec[8];
    if (!read_record(batt_fd, rec, sizeof rec)) return 0;
    int32_t word;
    std::memcpy(&word, rec, sizeof word);
    *status = word;
    if (console_debug_enabled(MOD_HAL)) console_debugf(MOD_HAL, "bat status :%d \r\n", *status);
    return 1;
}

// ---- slot 9: img_trans_linux message queues ---------------------------------

int img_out_qid = -1;  // to the image process
int img_in_qid = -1;   // from it

struct img_mq_msg {
    long mtype;
    uint8_t body[12];
};

// ---- slot 12: ext device uart (port 1) ------------------------------------

const int EXT_PORT = 1;

int ext_uart_open() {
    const uint8_t zeros[16] = {};
    uart_write(EXT_PORT, zeros, sizeof zeros);
    console_infof(MOD_HAL, "use ext device uart\r\n");
    return 1;
}

// ---- slot 13: int_dev0 vision module (port 1) -------------------------------

intdev_parser_t intdev_parser;
float intdev_range;    // metres, latest good frame
float intdev_range_f;  // smoothed
uint8_t intdev_status = 255;

int int_dev0_open() {
    intdev_parser_reset(&intdev_parser);
    intdev_status = 255;
    console_infof(MOD_HAL, "use int_dev0\r\n");
    return 1;
}

int int_dev0_range(float, float *range_m, int *status, int *valid) {
    if (intdev_status != 0) return 0;
    *range_m = intdev_range_f;
    *status = intdev_status;
    *valid = 1;
    intdev_status = 255;
    return 1;
}

int empty_open() {
    return 0;
}

// ---- the table -------------------------------------------------------------

const hal_driver_t DRV_ICM = {icm_open, icm_read, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr,  nullptr,  nullptr, nullptr, nullptr, nullptr, nullptr};
const hal_driver_t DRV_STM8S = {stm8s_open, nullptr,       nullptr, nullptr, nullptr,
                                nullptr,    nullptr,       nullptr, nullptr, nullptr,
                                nullptr,    stm8s_set_aux, nullptr, nullptr};
const hal_driver_t DRV_DPS280 = {dps280_open, nullptr, dps280_read, nullptr, nullptr,
                                 nullptr,     nullptr, nullptr,     nullptr, nullptr,
                                 nullptr,     nullptr, nullptr,     nullptr};
const hal_driver_t DRV_SPL06 = {spl06_open, nullptr, spl06_read, nullptr, nullptr,
                                nullptr,    nullptr, nullptr,    nullptr, nullptr,
                                nullptr,    nullptr, nullptr,    nullptr};
const hal_driver_t DRV_EMPTY = {empty_open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const hal_driver_t DRV_FLOW = {flow_linux_open, nullptr, nullptr, nullptr, flow_linux_read,
                               nullptr,         nullptr, nullptr, nullptr, nullptr,
                               nullptr,         nullptr, nullptr, nullptr};
const hal_driver_t DRV_BATT = {batt_linux_open,   nullptr, nullptr, nullptr, nullptr,
                               nullptr,           nullptr, nullptr, nullptr, nullptr,
                               batt_linux_status, nullptr, nullptr, nullptr};
const hal_driver_t DRV_IMG = {img_trans_linux_open,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};
const hal_driver_t DRV_EXT = {ext_uart_open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const hal_driver_t DRV_INTDEV = {int_dev0_open, nullptr,        nullptr, nullptr, nullptr,
                                 nullptr,       int_dev0_range, nullptr, nullptr, nullptr,
                                 nullptr,       nullptr,        nullptr, nullptr};

// Slots 7 (alternative RC link), 8 (radio link) and 11 (UWB) belong to
// other modules and are plugged in by them; slots 14..23 are not probed in
// this configuration and have no driver here.
const hal_driver_t *drivers[HAL_SLOT_COUNT] = {
    &DRV_ICM,   &DRV_STM8S, &DRV_DPS280, &DRV_SPL06, &DRV_EMPTY, &DRV_FLOW, &DRV_BATT,
    &DRV_EMPTY, nullptr,    &DRV_IMG,    &DRV_EMPTY, nullptr,    &DRV_EXT,  &DRV_INTDEV,
};

constexpr int PROBED_SLOTS = 14;

// First slot of `order` that is present and whose driver has the operation `op`.
template <typename Op>
const hal_driver_t *first_present(std::initializer_list<uint8_t> order, Op hal_driver_t::*op) {
    for (uint8_t s : order) {
        if (present[s] && drivers[s] && drivers[s]->*op) return drivers[s];
    }
    return nullptr;
}

}  // namespace

int hal_set_driver(int slot, const hal_driver_t *driver) {
    if (slot < 0 || slot >= HAL_SLOT_COUNT) return 0;
    drivers[slot] = driver;
    return 1;
}

const hal_driver_t *hal_get_driver(int slot) {
    return (slot >= 0 && slot < HAL_SLOT_COUNT) ? drivers[slot] : nullptr;
}

int hal_init() {
    uart_open_all();
    for (int s = 0; s < PROBED_SLOTS; s++) {
        present[s] = (drivers[s] && drivers[s]->open && drivers[s]->open()) ? 1 : 0;
    }
    for (int s = PROBED_SLOTS; s < HAL_SLOT_COUNT; s++) present[s] = 0;
    return 1;
}

uint8_t hal_present(int slot) {
    return (slot >= 0 && slot < HAL_SLOT_COUNT) ? present[slot] : 0;
}

int hal_imu_open() {
    return icm_open();
}

int hal_imu_read(float dt, imu_sample_t *s) {
    const hal_driver_t *d = first_present({HAL_SLOT_ICM_IMU}, &hal_driver_t::imu_read);
    return d ? d->imu_read(dt, s) : 0;
}

int hal_baro_read(float dt, float *pressure_hpa, float *alt_m, float *temp_c, int *valid) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_DPS280, HAL_SLOT_SPL06}, &hal_driver_t::baro_read);
    return d ? d->baro_read(dt, pressure_hpa, alt_m, temp_c, valid) : 0;
}

int hal_mag_read(float dt, vec3_t *field) {
    const hal_driver_t *d = first_present(
        {HAL_SLOT_IST8310, HAL_SLOT_HMC5883, HAL_SLOT_LIS3MDL, HAL_SLOT_MAG, HAL_SLOT_MMC5883},
        &hal_driver_t::mag_read);
    return d ? d->mag_read(dt, field) : 0;
}

int hal_flow_read(float dt, float vel[2], float *quality, int *version) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_FLOW_LINUX, HAL_SLOT_XN297L}, &hal_driver_t::flow_read);
    return d ? d->flow_read(dt, vel, quality, version) : 0;
}

int hal_flow_aux_read(float dt, float out[2], int *aux) {
    const hal_driver_t *d = first_present({HAL_SLOT_SERIAL_FLOW}, &hal_driver_t::flow_aux_read);
    return d ? d->flow_aux_read(dt, out, aux) : 0;
}

int hal_range_read(float dt, float *range_m, int *status, int *valid) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_XN297L, HAL_SLOT_INT_DEV0, HAL_SLOT_SERIAL_POS, HAL_SLOT_VL53L1X},
                      &hal_driver_t::range_read);
    return d ? d->range_read(dt, range_m, status, valid) : 0;
}

int hal_pos_read(float dt, loc_sample *s) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_SERIAL_POS, HAL_SLOT_UWB_DMD, HAL_SLOT_UWB_NL, HAL_SLOT_UWB_SOLVER},
                      &hal_driver_t::pos_read);
    return d ? d->pos_read(dt, s) : 0;
}

int hal_gps_read(float dt, gps_sample *s) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_GPS_BIN, HAL_SLOT_GPS_NMEA}, &hal_driver_t::gps_read);
    return d ? d->gps_read(dt, s) : 0;
}

int hal_batt_voltage_read(uint16_t *raw) {
    const hal_driver_t *d = first_present({HAL_SLOT_XN297L}, &hal_driver_t::batt_voltage_read);
    return d ? d->batt_voltage_read(raw) : 0;
}

int hal_batt_status_read(float dt, int *status) {
    const hal_driver_t *d = first_present({HAL_SLOT_BATT_LINUX}, &hal_driver_t::batt_status_read);
    return d ? d->batt_status_read(dt, status) : 0;
}

int hal_heater_set(float duty) {
    const hal_driver_t *d = first_present({HAL_SLOT_STM8S}, &hal_driver_t::heater_set);
    return d ? d->heater_set(duty) : 0;
}

int hal_rc_read(uint8_t *dst, int len) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_RC_ALT, HAL_SLOT_XN297L}, &hal_driver_t::rc_read);
    return d ? d->rc_read(dst, len) : 0;
}

int hal_rc_write(const uint8_t *data, int len) {
    const hal_driver_t *d =
        first_present({HAL_SLOT_RC_ALT, HAL_SLOT_XN297L}, &hal_driver_t::rc_write);
    return d ? d->rc_write(data, len) : 0;
}

// ---- image-process channel ---------------------------------------------------

int img_trans_linux_open() {
    img_out_qid = msgget(static_cast<key_t>(1236), IPC_CREAT | 0666);
    img_in_qid = msgget(static_cast<key_t>(1235), IPC_CREAT | 0666);
    if (img_out_qid < 0 || img_in_qid < 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "img_trans_linux_open failed !\r\n");
        return 0;
    }
    console_infof(MOD_HAL, "use img_trans_linux\r\n");
    return 1;
}

int img_trans_linux_read(uint8_t *cmd, uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *d) {
    if (!present[HAL_SLOT_IMG_TRANS]) return 0;
    img_mq_msg m;
    std::memset(&m, 0, sizeof m);
    ssize_t n = mq_receive(img_in_qid, &m, sizeof m.body);
    if (n < 5) return 0;  // the command and its four parameters must have come
    *cmd = m.body[0];
    *a = m.body[1];
    *b = m.body[2];
    *c = m.body[3];
    *d = m.body[4];
    if (console_debug_enabled(MOD_HAL)) console_debugf(MOD_HAL, "img_trans read cmd=%d\r\n", *cmd);
    return 1;
}

int img_trans_linux_send(uint8_t cmd, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    if (!present[HAL_SLOT_IMG_TRANS]) return 0;
    struct {
        long mtype;
        uint8_t body[8];
    } m = {1, {cmd, a, b, c, d, 0, 0, 0}};
    if (console_debug_enabled(MOD_HAL)) console_debugf(MOD_HAL, "img_trans send cmd=%d\r\n", cmd);
    if (msgsnd(img_out_qid, &m, sizeof m.body, IPC_NOWAIT) != 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "img_trans_linux_send fail\r\n");
        return 0;
    }
    return 1;
}

// ---- serial link on port 1 -------------------------------------------------------

int hal_extuart_write(const uint8_t *data, int len) {
    if (!present[HAL_SLOT_EXT_UART] || len < 0) return 0;
    return uart_write(EXT_PORT, data, len) == len ? 1 : 0;
}

int hal_extuart_write_framed(const uint8_t *data, int len) {
    if (!present[HAL_SLOT_EXT_UART] || len < 0 || len > UART_TX_MAX - 3) return 0;
    uint8_t frame[UART_TX_MAX];
    frame[0] = 0xAD;
    frame[1] = 0xFA;
    uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        frame[2 + i] = data[i];
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    frame[2 + len] = sum;
    return uart_write(EXT_PORT, frame, len + 3) == len + 3 ? 1 : 0;
}

int hal_extuart_read(uint8_t *dst, int len, int *count) {
    *count = 0;
    if (!present[HAL_SLOT_EXT_UART]) return 0;
    int n = uart_read(EXT_PORT, dst, len);
    if (n <= 0) return 0;
    *count = n;
    return 1;
}

int hal_intdev_read(uint8_t *dst, int len) {
    if (!present[HAL_SLOT_INT_DEV0]) return 0;
    uint8_t buf[UART_RX_SIZE];
    int n = uart_read(EXT_PORT, buf, sizeof buf);
    int got = 0;
    for (int i = 0; i < n; i++) {
        if (!intdev_parser_feed(&intdev_parser, buf[i])) continue;
        const uint8_t *pl = intdev_parser.payload;
        intdev_range = static_cast<float>(pl[17] | (pl[18] << 8)) / 1000.0f;
        const uint8_t status = pl[19];
        if (status != 255) {
            intdev_range_f = 0.4f * intdev_range + 0.6f * intdev_range_f;
            intdev_status = status;
        }
        int m = len < 0 ? 0
                        : (len > static_cast<int>(INTDEV_PAYLOAD) ? static_cast<int>(INTDEV_PAYLOAD)
                                                                  : len);
        if (dst && m) std::memcpy(dst, pl, static_cast<size_t>(m));
        got = 1;
    }
    return got;
}

int hal_intdev_write(const uint8_t *data, int len) {
    if (len < 0) return 0;
    uint8_t frame[INTDEV_TX_FRAME];
    if (!intdev_build_frame(data, static_cast<size_t>(len), frame)) return 0;
    if (!present[HAL_SLOT_INT_DEV0]) return 0;
    return uart_write(EXT_PORT, frame, sizeof frame) == static_cast<int>(sizeof frame) ? 1 : 0;
}

int hal_motor_write(const float *out, int count) {
    if (!present[HAL_SLOT_STM8S]) return 0;
    return stm8s_write_motors(out, count);
}

int hal_motor_write_off() {
    if (!present[HAL_SLOT_STM8S]) return 0;
    return stm8s_write_off();
}

int hal_motor_send_code(uint8_t code) {
    if (!present[HAL_SLOT_STM8S]) return 0;
    return stm8s_send_code(code);
}

int hal_motor_read_feedback(uint8_t *buf, int size) {
    if (!present[HAL_SLOT_STM8S]) return 0;
    return stm8s_read_feedback(buf, size);
}
