// Wi-Fi access point settings kept in "/netPrivate/hostapd.conf" (network
// name and passphrase, command 68) and the signal-strength report of the
// connected phone to the clients that subscribe (commands 79 and 80).
//
// Values reach the file by this module's own line edit and the access
// point's control tool as one argument each: no character of them is read
// by a shell or an edit expression. The file is replaced as a whole, so the
// access point never reads a half-written one.
#pragma once

#include <string>

#define WIFI_HOSTAPD_FILE "/netPrivate/hostapd.conf"
#define WIFI_SIGNAL_FILE "/sys/kernel/debug/ieee80211/phy0/xradio/station_signal"

enum {
    WIFI_PARAM_MAX = 32,
    WIFI_VALUE_MAX = 31,  // longest name or passphrase
    WIFI_PHRASE_MIN = 8,  // shortest passphrase the access point takes
    RSSI_REPORT_SLOTS = 2,
};

// Reads the value of `key` ("ssid", "wpa_passphrase") from the access-point
// file: at most 32 characters after the "key=" that starts a line, up to a
// newline or carriage return. `out` must hold WIFI_PARAM_MAX + 1 bytes; it
// is always terminated. 0, or -1.
int wifiParmRead(const char *key, char *out);

// Whether a name or passphrase can be stored: 1 to 31 characters (a
// passphrase at least 8), no control character. Prints the refusal.
bool wifi_ssid_valid(const char *name);
bool wifi_passphrase_valid(const char *text);

// Replaces the value of every line "key=..." (the key itself, not "ssid2")
// in `in`, keeping each line's ending. False when no line has the key.
bool wifi_conf_edit(const std::string &in, const char *key, const char *value, std::string *out);

// Stores the name (or passphrase) in the file and sets it in the running
// access point. 0, or -1 (refused or not stored; the access point is then
// not told).
int wifi_ssid_set(const char *name);
int wifi_passphrase_set(const char *text);

// Signal-strength subscriptions: two slots. A socket already subscribed
// gives -1; with both slots taken nothing is stored (0).
int rssi_report_register(int socket);
int rssi_report_unregister(int socket);
// Sends {"REPORT": 3, "PARAM": {"rssi": value}} to each subscriber (the
// status thread, every 2 s).
void rssi_report_send(void);

// Registers commands 68, 79, 80; installs the status thread's report and
// the unsubscription of a client that leaves.
int wifi_cmd_register(void);
