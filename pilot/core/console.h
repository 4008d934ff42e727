// Console: INFO, ERR and DEBUG lines, each prefixed with the module's tag.
//
//   INFO   printed when the console level is non-zero: "[INFO][TAG]text"
//   ERR    printed always:                              "[ERR][TAG]text"
//   DEBUG  printed only for the one module chosen with `pilot debug <NAME>`:
//          "[DEBUG][TAG]text"
//
// INFO and ERR lines are built in a 64-byte buffer (cut to 63 characters)
// and also handed to the flight log through the log sink; DEBUG lines are
// not limited and not logged.
//
// A module prints with the formatting helpers, passing its own index:
//
//     console_infof(MOD_PARAM, "init\r\n");            // [INFO][PARAM]init
//     console_errf(MOD_HAL, "uart%d open failed\r\n", 1);
//     if (console_debug_enabled(MOD_IMU))
//         console_debugf(MOD_IMU, "acc:%f %f %f\r\n", x, y, z);
#pragma once

#include <cstddef>
#include <cstdint>

// Module indices into the tag table.
enum ModuleIndex : uint16_t {
    MOD_NULL = 0,
    MOD_IMU = 1,
    MOD_MAG = 2,
    MOD_BARO = 3,
    MOD_RF = 4,
    MOD_LOG = 5,
    MOD_PARAM = 6,
    MOD_CON = 7,
    MOD_SYS = 8,
    MOD_MOTOR = 9,
    MOD_RC = 10,
    MOD_ATT = 11,
    MOD_NAV = 12,
    MOD_INAV = 13,
    MOD_GPS = 14,
    MOD_FS = 15,
    MOD_HAL = 16,
    MOD_NET = 17,
    MOD_BATT = 18,
    MOD_FLOW = 19,
    MOD_LINK = 20,
    MOD_MAIN = 21,
    MOD_MISS = 22,
    MOD_LOC = 23,
    MOD_INTD = 24,
    MOD_COUNT = 25,
};

constexpr size_t CONSOLE_TAG_SIZE = 15;   // 14 characters and the terminator
constexpr size_t CONSOLE_LINE_SIZE = 64;  // INFO and ERR lines

// Level 1 (INFO on), nothing selected, tag table filled.
void console_init();

// The two sinks: take a finished line ("[TAG]text\r\n").
void console_info(const char *line);
void console_err(const char *line);

// True when the level is above 1 and `index` is the selected module.
bool console_debug_enabled(uint16_t index);

// "modules:" and one "[index][TAG]" line per table entry.
void console_list_modules();

// Level 2; selects the last tag that begins with `name` (each match is
// printed); the selection stays as it was when nothing matches.
void console_select_module(const char *name);

uint8_t console_level();
void console_set_level(uint8_t level);
uint16_t console_selected();
// Tag of `index` ("NULL" for an index outside the table).
const char *console_tag(uint16_t index);

// Where INFO (level 1) and ERR (level 0) lines are copied: the flight log
// installs its message-record writer here. Null (the default) drops them.
typedef void (*ConsoleLogSink)(uint8_t level, const char *line);
void console_set_log_sink(ConsoleLogSink sink);

// Formatting helpers: "[TAG]" followed by the formatted text. INFO only
// when the level is non-zero; ERR always; DEBUG only when enabled for
// `index`.
void console_infof(uint16_t index, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void console_errf(uint16_t index, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void console_debugf(uint16_t index, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
