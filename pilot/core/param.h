// Parameter store: named float values that modules register with a
// default, may bind to a variable of their own, and that are kept as text
// in two files of the flash partition:
//
//   general store      /netPrivate/param        (listed and set by the link)
//   calibration store  /netPrivate/param_calib  (sensor calibration results)
//
// One line per entry in creation order: "<name> <value %4.4f> \r\n".
// The files are read once after every module has registered; a name in a
// file overrides that entry's default. Index 0 of each store is its head
// entry "count", the number of entries created; it cannot be set.
//
// Functions return 1 on success and 0 on failure.
#pragma once

#include <cstdint>

constexpr int PARAM_NAME_MAX = 40;  // characters of a general-store name
constexpr int CALIB_NAME_MAX = 30;  // characters of a calibration name
// Buffer for a name copied out by param_get_by_index (terminator included).
constexpr int PARAM_NAME_SIZE = PARAM_NAME_MAX + 1;

// General store.
int param_store_init();
int param_create(const char *name, float value);
int param_set_var(const char *name, float *var);
int param_set(const char *name, float value);
int param_get(const char *name, float *out);
uint16_t param_count();
// name_out must hold PARAM_NAME_SIZE bytes.
int param_get_by_index(uint16_t index, char *name_out, float *value_out);
int param_save();
int param_load();

// Calibration store; param_calib_create also binds `var` (may be null) and
// writes the default into it.
int param_calib_init();
int param_calib_create(const char *name, float value, float *var);
int param_calib_set(const char *name, float value);
int param_calib_get(const char *name, float *out);
int param_calib_save();
int param_calib_load();

// Releases every created entry of both stores (unit tests; the program
// keeps them for its whole life).
void param_reset_all();

// Parses one number token of a parameter file: optional '-', digits,
// optional '.' and digits, optional 'e'/'E' with optional sign and digits.
// Returns 0 when the token holds no digit.
int param_parse_number(const char *token, int len, float *out);
