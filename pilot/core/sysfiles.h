// System files of pilot: the usage counters in /netPrivate/record_use, the
// device identifier (/tmp/pilot_id) and version file (/tmp/pilot_version),
// the storage flush, the reboot and the Wi-Fi role switch.
//
// Everything that writes the flash partition or runs a tool is handed to
// the storage worker, so the loop that calls it never waits.
#pragma once

#include <cstdint>

// Usage counters.
int usage_load();
int usage_save();
void usage_count_takeoff();
void usage_count_failure();
void usage_get(int *arm, int *fail);
// Formats the record_use content ("%d %d \r\n" and its zero byte); returns
// its length.
int usage_format(char *out, int size, int arm, int fail);
// Parses record_use content.
void usage_parse(const char *text, int len, int *arm, int *fail);

// Device identifier and version file; sets the run flag.
int sysinfo_init();
uint32_t sysinfo_device_id();
uint32_t sysinfo_parse_id(const char *text, int len);

void storage_flush();
void system_reboot();

// Wi-Fi role: 0 = access point, 1 = client (with the network name and
// passphrase to join, both or neither). Returns 1 when the switch (and the
// reboot) was started, 0 when refused.
int wifi_set_role(int role, const char *ssid, const char *passphrase);
// 1 when the board runs as Wi-Fi client ("WifiActor=CLIENT").
int wifi_role_is_client();
// Whether a name and passphrase can go into the client configuration.
int wifi_credentials_valid(const char *ssid, const char *passphrase);

// The arming state is kept by the system-state module; until it installs
// its query the aircraft counts as disarmed.
void sysfiles_set_armed_query(int (*is_armed)());
