// Battery monitor: the raw count the radio co-processor reports for the
// two-cell pack, sampled every 0.2 s into a ring of five; once a second the
// mean of the middle three becomes the pack voltage `volr`, its decivolts
// `vol` (the battery level of telemetry and of the low-battery line) and the
// remaining capacity `cap`. While armed, `volf` (the voltage under load plus
// 0.5 V, decivolts) below 73 for 3 s in total latches the low-power flag for
// the rest of the run.
//
// Until the first evaluation (1 s after start) volr reads 9999.0 and the
// other values 0. A link that stops reporting repeats the last value.
#pragma once

#include <cstdint>

constexpr float BATT_COUNT_VOLTS = 0.0088623045f;

int batt_init();
void batt_update(float dt);
// The pure step: `has_raw` says a new raw count arrived this cycle.
void batt_step(float dt, int armed, int has_raw, uint16_t raw);

float batt_volr();
uint8_t batt_vol();
uint8_t batt_volf();
uint8_t batt_cap();
uint16_t batt_adcr();      // latest raw sample
uint16_t batt_filtered();  // mean of the middle three
uint8_t batt_low_power();
void batt_set_low_power();
int batt_charging();
// Remaining capacity (percent) of the two-cell pack at `volts`.
uint8_t batt_capacity(float volts);
