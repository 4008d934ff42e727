/*
 * Keeps the table of drivers and a presence flag for each slot, and turns every sensor call into a
 * call on one driver. hal_init fills the flags by running the open steps; after that each
 * dispatcher hands first_present its own preference list and forwards to the driver found, or
 * returns 0 when there is none. The flags are set only in hal_init, so a driver plugged in later
 * takes over the flag of the one it replaced without being opened.
 */
#include "sensing/hal.h"

#include <initializer_list>

#include "core/uart.h"
#include "sensing/hal_dev.h"

namespace {

// All zero until hal_init runs, so a dispatcher called earlier finds no driver and returns 0.
uint8_t present[HAL_SLOT_COUNT];

// Reporting failure keeps a placeholder slot absent, although its table entry is not null.
int empty_open() {
    return 0;
}

const hal_driver_t DRV_EMPTY = {.open = empty_open};

// Slots 7 (alternative RC link) and 8 (radio link) belong to other
// modules and are plugged in by them; slots 14..23 are not probed in
// this configuration and have no driver here.
const hal_driver_t *drivers[HAL_SLOT_COUNT] = {
    &HAL_DRV_ICM,        // 0
    &HAL_DRV_STM8S,      // 1
    &HAL_DRV_DPS280,     // 2
    &HAL_DRV_SPL06,      // 3
    &DRV_EMPTY,          // 4 magnetometer
    &HAL_DRV_FLOW_MQ,    // 5
    &HAL_DRV_BATT,       // 6
    &DRV_EMPTY,          // 7 alternative RC link
    nullptr,             // 8 radio link
    &HAL_DRV_IMG_TRANS,  // 9
    &DRV_EMPTY,          // 10 serial positioning
    &HAL_DRV_UWB,        // 11
    &HAL_DRV_EXT_UART,   // 12
    &HAL_DRV_INTDEV,     // 13
    nullptr,             // 14
    nullptr,             // 15
    &HAL_DRV_IST8310,    // 16
    nullptr,             // 17
    nullptr,             // 18
    nullptr,             // 19
    &HAL_DRV_GPS_UBX,    // 20
    &HAL_DRV_GPS_NMEA,   // 21
};

// Probed in this order; the later ones are present only where their board
// node exists.
constexpr uint8_t PROBE_ORDER[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 20, 21};

// The ops record of the first slot of `order` that is present and whose
// driver is of the kind `kind` with the operation `op`.
template <typename Ops, typename Op>
const Ops *first_present(std::initializer_list<uint8_t> order, const Ops *hal_driver_t::*kind,
                         Op Ops::*op) {
    // The list order is the preference. The choice rests on presence alone: when the chosen driver
    // has no new sample the dispatcher returns 0 and does not try the next slot. With slots 2 and
    // 3 both present, for example, only slot 2 is read.
    for (uint8_t s : order) {
        // Both tests are needed, because hal_set_driver can put a null in a slot whose flag is
        // still 1.
        if (!present[s] || !drivers[s]) continue;
        const Ops *ops = drivers[s]->*kind;
        // A driver may serve the kind but lack this operation, as the slot 6 battery does for
        // voltage_read; the search then moves on.
        if (ops && ops->*op) return ops;
    }
    return nullptr;
}

}  // namespace

// Only the pointer is stored, so the record must outlive the table. Null is accepted and leaves
// the slot without a driver.
int hal_set_driver(int slot, const hal_driver_t *driver) {
    if (slot < 0 || slot >= HAL_SLOT_COUNT) return 0;
    drivers[slot] = driver;
    return 1;
}

const hal_driver_t *hal_get_driver(int slot) {
    return (slot >= 0 && slot < HAL_SLOT_COUNT) ? drivers[slot] : nullptr;
}

int hal_init() {
    // The ports come first because an open step may already use one: slot 12 writes to its port
    // while being probed.
    uart_open_all();
    // Slots missing from PROBE_ORDER keep this 0, so a driver plugged in there is not selected.
    for (int s = 0; s < HAL_SLOT_COUNT; s++) present[s] = 0;
    for (uint8_t s : PROBE_ORDER)
        present[s] = (drivers[s] && drivers[s]->open && drivers[s]->open()) ? 1 : 0;
    // The result is 1 even if no driver opened; hal_present tells which did.
    return 1;
}

uint8_t hal_present(int slot) {
    return (slot >= 0 && slot < HAL_SLOT_COUNT) ? present[slot] : 0;
}

int hal_imu_read(float dt, imu_sample_t *s) {
    const auto *d = first_present({HAL_SLOT_ICM_IMU}, &hal_driver_t::imu, &hal_imu_ops::read);
    return d ? d->read(dt, s) : 0;
}

int hal_baro_read(float dt, float *pressure_hpa, float *alt_m, float *temp_c, int *valid) {
    const auto *d =
        first_present({HAL_SLOT_DPS280, HAL_SLOT_SPL06}, &hal_driver_t::baro, &hal_baro_ops::read);
    return d ? d->read(dt, pressure_hpa, alt_m, temp_c, valid) : 0;
}

int hal_mag_read(float dt, vec3_t *field) {
    const auto *d = first_present(
        {HAL_SLOT_IST8310, HAL_SLOT_HMC5883, HAL_SLOT_LIS3MDL, HAL_SLOT_MAG, HAL_SLOT_MMC5883},
        &hal_driver_t::mag, &hal_mag_ops::read);
    return d ? d->read(dt, field) : 0;
}

int hal_flow_read(float dt, float vel[2], float *quality, int *version) {
    const auto *d = first_present({HAL_SLOT_FLOW_LINUX, HAL_SLOT_XN297L}, &hal_driver_t::flow,
                                  &hal_flow_ops::read);
    return d ? d->read(dt, vel, quality, version) : 0;
}

int hal_flow_aux_read(float dt, float out[2], int *aux) {
    const auto *d =
        first_present({HAL_SLOT_SERIAL_FLOW}, &hal_driver_t::flow, &hal_flow_ops::aux_read);
    return d ? d->aux_read(dt, out, aux) : 0;
}

int hal_range_read(float dt, float *range_m, int *status, int *valid) {
    const auto *d =
        first_present({HAL_SLOT_XN297L, HAL_SLOT_INT_DEV0, HAL_SLOT_SERIAL_POS, HAL_SLOT_VL53L1X},
                      &hal_driver_t::range, &hal_range_ops::read);
    return d ? d->read(dt, range_m, status, valid) : 0;
}

int hal_pos_read(float dt, loc_sample *s) {
    const auto *d =
        first_present({HAL_SLOT_SERIAL_POS, HAL_SLOT_UWB_DMD, HAL_SLOT_UWB_NL, HAL_SLOT_UWB_SOLVER},
                      &hal_driver_t::pos, &hal_pos_ops::read);
    return d ? d->read(dt, s) : 0;
}

// While slot 20 is present slot 21 is not asked, so a change to NMEA has to happen inside the slot
// 20 driver.
int hal_gps_read(float dt, gps_sample *s) {
    const auto *d = first_present({HAL_SLOT_GPS_BIN, HAL_SLOT_GPS_NMEA}, &hal_driver_t::gps,
                                  &hal_gps_ops::read);
    return d ? d->read(dt, s) : 0;
}

int hal_batt_voltage_read(uint16_t *raw) {
    const auto *d =
        first_present({HAL_SLOT_XN297L}, &hal_driver_t::batt, &hal_batt_ops::voltage_read);
    return d ? d->voltage_read(raw) : 0;
}

int hal_batt_status_read(float dt, int *status) {
    const auto *d =
        first_present({HAL_SLOT_BATT_LINUX}, &hal_driver_t::batt, &hal_batt_ops::status_read);
    return d ? d->status_read(dt, status) : 0;
}

int hal_heater_set(float duty) {
    const auto *d = first_present({HAL_SLOT_STM8S}, &hal_driver_t::heater, &hal_heater_ops::set);
    return d ? d->set(duty) : 0;
}

int hal_rc_read(uint8_t *dst, int len) {
    const auto *d =
        first_present({HAL_SLOT_RC_ALT, HAL_SLOT_XN297L}, &hal_driver_t::rc, &hal_rc_ops::read);
    return d ? d->read(dst, len) : 0;
}

// Chosen separately from hal_rc_read: if the slot 7 driver had only a read, writes would go to
// slot 8.
int hal_rc_write(const uint8_t *data, int len) {
    const auto *d =
        first_present({HAL_SLOT_RC_ALT, HAL_SLOT_XN297L}, &hal_driver_t::rc, &hal_rc_ops::write);
    return d ? d->write(data, len) : 0;
}
