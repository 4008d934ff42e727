// Wi-Fi access point settings kept in "/netPrivate/hostapd.conf".
#pragma once

#define WIFI_HOSTAPD_FILE "/netPrivate/hostapd.conf"

enum { WIFI_PARAM_MAX = 32 };

// Reads the value of `key` ("ssid", "wpa_passphrase") from the access-point
// file: at most 32 characters after the "key=" that starts a line, up to a
// newline, space or carriage return. `out` must hold WIFI_PARAM_MAX + 1
// bytes; it is always terminated. 0, or -1.
int wifiParmRead(const char *key, char *out);
