// Helpers the device drivers of the table share (hal.h): opening board
// nodes, fixed-size records, rate limits, queue receives, and each driver's
// record for the table in hal.cpp. Only the driver files include this.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sensing/hal.h"

// Serial port of the "ext device uart" and the vision module.
constexpr int HAL_EXT_PORT = 1;

// Prints the DEBUG line for a node that did not open.
void hal_debug_open_failed(const char *what, const char *node);

// Opens a board node non-blocking and close-on-exec.
int hal_open_node(const char *node, int flags);

// (Re)opens a read-only sensor node, closing the old descriptor first, and
// prints the "use" line or the DEBUG failure line; 1 when present.
int hal_reopen_sensor(int *fd, const char *node, const char *name, const char *what);

// Reads exactly one record of `size` bytes; anything else is no sample.
int hal_read_record(int fd, uint8_t *buf, size_t size);

// Rate limit shared by the polled devices: returns 1 once the accumulated
// time exceeds `period`, and starts over.
int hal_rate_due(float *acc, float dt, float period);

// One non-blocking receive of any type. An oversized message is cut to the
// body size (so it cannot block the queue); a short one is dropped.
ssize_t hal_mq_receive(int qid, void *msg, size_t body);

// The drivers of this layer, one per file.
extern const hal_driver_t HAL_DRV_ICM;        // hal_icm.cpp
extern const hal_driver_t HAL_DRV_STM8S;      // hal_stm8s.cpp
extern const hal_driver_t HAL_DRV_DPS280;     // hal_dps280.cpp
extern const hal_driver_t HAL_DRV_SPL06;      // hal_spl06.cpp
extern const hal_driver_t HAL_DRV_FLOW_MQ;    // hal_flow_mq.cpp
extern const hal_driver_t HAL_DRV_BATT;       // hal_batt.cpp
extern const hal_driver_t HAL_DRV_IMG_TRANS;  // hal_img_trans.cpp
extern const hal_driver_t HAL_DRV_EXT_UART;   // hal_ext_uart.cpp
extern const hal_driver_t HAL_DRV_INTDEV;     // hal_intdev.cpp
extern const hal_driver_t HAL_DRV_UWB;        // hal_uwb.cpp
extern const hal_driver_t HAL_DRV_IST8310;    // hal_ist8310.cpp
extern const hal_driver_t HAL_DRV_GPS_UBX;    // hal_gps_ubx.cpp
extern const hal_driver_t HAL_DRV_GPS_NMEA;   // hal_gps_nmea.cpp

// The GPS receivers' port /dev/ttyS3 (hal_gps_port.cpp), opened once for
// both GPS slots; -1 when the node does not open.
constexpr int HAL_GPS_START_BAUD = 9600;
int hal_gps_port_open();
int hal_gps_port_fd();
void hal_gps_port_set_baud(int baud);
int hal_gps_port_read(uint8_t *dst, int len);
int hal_gps_port_write(const uint8_t *data, int len);
void hal_gps_port_close();
// The NMEA driver's read, also used by the UBX driver once it gave up.
int hal_gps_nmea_feed(float dt, gps_sample *s);
