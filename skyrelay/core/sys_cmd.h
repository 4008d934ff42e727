// System commands of the app protocol: the status query (CMD 0) and the
// clock setting (CMD 29).
#pragma once

#include <time.h>

#define SYS_FIRMWARE_VERSION "3.1.00"

// Sets the system clock to the broken-down local time `t` (daylight saving
// flag taken as 0), to the second. 0, or -1.
int system_date_time_set(struct tm *t);

// Registers commands 29 and 0.
int sys_cmd_register(void);
