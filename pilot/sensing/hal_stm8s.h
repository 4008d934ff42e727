// Motor-driver microcontroller behind /dev/STM8s (device slot 1): motor
// frames, code frames, feedback bytes and the auxiliary duty byte that
// drives the IMU heater. Reached through the device table (hal.h).
//
// Once the node is open, the interrupt, abort, segmentation-fault, CPU-time,
// termination, hang-up and quit signals stop the motors: the zero frame is
// written first (after any write another thread has in progress, and no
// other frame can follow it), then the signal's byte goes to /mnt/err.txt,
// one line is printed and the process exits with status 0.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t STM8S_FRAME_SIZE = 6;

int stm8s_open();
// Stores the auxiliary duty 0..1 (sent as byte 5 of every motor frame).
int stm8s_set_aux(float duty);
uint8_t stm8s_aux();
// Builds the 6-byte motor frame for four outputs 0..1 and the duty byte.
void stm8s_build_frame(const float *out, int count, uint8_t aux, uint8_t frame[STM8S_FRAME_SIZE]);
int stm8s_write_motors(const float *out, int count);
// Six zero bytes (motors off, duty 0).
int stm8s_write_off();
int stm8s_send_code(uint8_t code);
int stm8s_read_feedback(uint8_t *buf, int size);
