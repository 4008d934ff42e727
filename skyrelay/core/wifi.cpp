/*
 * Stores the access point's name and passphrase, passes them to the running hostapd, and reports
 * the phone's signal strength to subscribed sockets. A new value is checked first, then written by
 * conf_update, which reads, edits and replaces the file under one lock, and only then handed to
 * hostapd_cli. Subscribers sit in g_wifi.slots, each slot with its own lock: commands fill and
 * empty them, a closing client empties its own, and rssi_report_send walks them. Nothing is
 * reported until the signal file has been seen, which registering a subscriber tries to bring
 * about.
 */
#include "core/wifi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <atomic>
#include <mutex>

#include "core/cmd_server.h"
#include "core/file_replace.h"
#include "core/sys_hooks.h"
#include "core/sys_path.h"
#include "core/sys_spawn.h"

namespace {

// A socket of -1 marks a free slot. The lock is held through a send as well, so a slot cannot be
// emptied halfway through one.
struct rssi_slot_t {
    std::mutex lock;
    int socket;
};

struct wifi_t {
    rssi_slot_t slots[RSSI_REPORT_SLOTS];
    std::atomic<bool> ready;
    std::mutex file_lock;  // one edit of the access-point file at a time
};

// Zero is a possible descriptor, so a free slot must be set to -1 by hand; a slot added to
// RSSI_REPORT_SLOTS needs its own entry here.
wifi_t g_wifi = {{{{}, -1}, {{}, -1}}, {false}, {}};

bool read_file(const char *board_path, std::string *out) {
    // The e flag closes the file on exec, so a program started meanwhile does not inherit it.
    FILE *f = fopen(sys_path(board_path).s, "re");
    if (f == nullptr) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

bool has_control(const char *s) {
    // Read as unsigned, or the bytes of UTF-8 letters could turn negative and count as control
    // characters.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7f) return true;
    }
    return false;
}

// Stores the given values (null: unchanged) in one replacement of the file.
int conf_update(const char *ssid, const char *phrase) {
    // Held from the read to the replacement; otherwise two callers could edit the same old text
    // and the later one would undo the other's change.
    std::lock_guard<std::mutex> g(g_wifi.file_lock);
    std::string text, edited;
    if (!read_file(WIFI_HOSTAPD_FILE, &text)) {
        printf("no this file\n");
        return -1;
    }
    if (ssid != nullptr) {
        if (!wifi_conf_edit(text, "ssid", ssid, &edited)) {
            printf("%s: no ssid line in %s\n", "wifi_ssid_set", WIFI_HOSTAPD_FILE);
            return -1;
        }
        // The edited text becomes the input of the next edit, so both values end up in one text,
        // and a missing line leaves the file untouched.
        text.swap(edited);
    }
    if (phrase != nullptr) {
        if (!wifi_conf_edit(text, "wpa_passphrase", phrase, &edited)) {
            printf("%s: no wpa_passphrase line in %s\n", "wifi_passphrase_set", WIFI_HOSTAPD_FILE);
            return -1;
        }
        text.swap(edited);
    }
    if (file_replace(sys_path(WIFI_HOSTAPD_FILE).s, text.data(), text.size()) != 0) {
        printf("%s: cannot rewrite %s\n", "wifi_set", WIFI_HOSTAPD_FILE);
        return -1;
    }
    return 0;
}

void access_point_set(const char *key, const char *value) {
    const char *argv[] = {"hostapd_cli", "-i", "wlan0", "set", key, value, nullptr};
    sys_spawn(argv);
}

void access_point(const char *what) {
    const char *argv[] = {"hostapd_cli", "-i", "wlan0", what, nullptr};
    sys_spawn(argv);
}

// A member that is a text, or null.
const char *member_text(json_object *obj, const char *key) {
    // A member of another type is treated as absent. The string belongs to the JSON object and
    // lasts no longer than it.
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

int wifi_set_cmd_handler(cmd_request_t *req) {
    json_object *p = req->param;
    const char *ssid = nullptr, *phrase = nullptr;
    if (p != nullptr && json_object_is_type(p, json_type_object)) {
        ssid = member_text(p, "ssid");
        phrase = member_text(p, "phrase");
    }
    int result = -1;
    // Both values are checked before either is stored, so a refusal never
    // leaves half a change behind.
    if ((ssid != nullptr || phrase != nullptr) && (ssid == nullptr || wifi_ssid_valid(ssid)) &&
        (phrase == nullptr || wifi_passphrase_valid(phrase)) && conf_update(ssid, phrase) == 0) {
        if (ssid != nullptr) access_point_set("ssid", ssid);
        if (phrase != nullptr) access_point_set("wpa_passphrase", phrase);
        result = 0;
    }
    // Answered before the restart: disabling the access point cuts off a client that is connected
    // through it.
    cmd_response(result, req);
    if (result == 0) {
        access_point("disable");
        access_point("enable");
        // The order matters: sync moves the cached file data to the block device, and only then
        // can blockdev flush it.
        sync();
        sys_path_t dev = sys_path("/dev/mtdblock4");
        const char *flush[] = {"blockdev", "--flushbufs", dev.s, nullptr};
        sys_spawn(flush);
    }
    return result;
}

// The signal file's first line, third space-separated field, a whole
// decimal number; -1 when it cannot be read.
int signal_read(void) {
    FILE *f = fopen(sys_path(WIFI_SIGNAL_FILE).s, "re");
    if (f == nullptr) {
        printf("open %s file fail\n", WIFI_SIGNAL_FILE);
        return -1;
    }
    char line[256] = {0};
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    char *save = nullptr;
    char *field = got ? strtok_r(line, " \t\r\n", &save) : nullptr;
    // The call above gave the first field and two more reach the third; from a line a b -57 this
    // leaves -57. Too few fields leave null.
    for (int i = 0; i < 2 && field != nullptr; i++) field = strtok_r(nullptr, " \t\r\n", &save);
    char *end = nullptr;
    long v = field != nullptr ? strtol(field, &end, 10) : 0;
    // Rejects an empty number, trailing characters as in -57dBm, and the extreme values strtol
    // returns on overflow.
    if (field == nullptr || end == field || *end != '\0' || v < -100000 || v > 100000) {
        printf("not find %d line\n", 1);
        return -1;
    }
    return (int)v;
}

bool signal_file_exists(void) {
    struct stat st;
    return stat(sys_path(WIFI_SIGNAL_FILE).s, &st) == 0;
}

// Up to three debugfs mounts until the signal file shows.
void rssi_ready_check(void) {
    for (int attempt = 0; attempt < 3 && !g_wifi.ready; attempt++) {
        if (signal_file_exists()) {
            g_wifi.ready = true;
            break;
        }
        sys_path_t debugfs = sys_path("/sys/kernel/debug");
        const char *argv[] = {"mount", "-t", "debugfs", "none", debugfs.s, nullptr};
        sys_spawn(argv);
    }
    // Each round looks before it mounts, so the third mount is only checked here.
    if (!g_wifi.ready && signal_file_exists()) g_wifi.ready = true;
}

int rssi_on_cmd_handler(cmd_request_t *req) {
    return rssi_report_register(req->socket);
}

int rssi_off_cmd_handler(cmd_request_t *req) {
    return rssi_report_unregister(req->socket);
}

// A number left in a slot would send reports to whichever client is given the same descriptor
// next.
void client_closed(int socket) {
    rssi_report_unregister(socket);
}

cmd_node_t s_wifi_cmds[] = {
    {CMD_WIFI_SET, wifi_set_cmd_handler, nullptr},
    {CMD_RSSI_REPORT_ON, rssi_on_cmd_handler, nullptr},
    {CMD_RSSI_REPORT_OFF, rssi_off_cmd_handler, nullptr},
};

}  // namespace

int wifiParmRead(const char *key, char *out) {
    if (key == nullptr || out == nullptr || key[0] == '\0') return -1;
    out[0] = '\0';
    std::string data;
    if (!read_file(WIFI_HOSTAPD_FILE, &data)) {
        printf("no this file\n");
        return -1;
    }
    // The key must start a line and be followed by '=': "ssid" is not found
    // inside "ignore_broadcast_ssid=0".
    size_t klen = strlen(key);
    size_t at = std::string::npos;
    for (size_t p = 0; p < data.size();) {
        if (data.compare(p, klen, key) == 0 && p + klen < data.size() && data[p + klen] == '=') {
            at = p;
            break;
        }
        // p stays at a line start; without another newline it becomes npos, which is beyond the
        // size and ends the loop.
        p = data.find('\n', p);
        if (p != std::string::npos) p++;
    }
    if (at == std::string::npos) {
        printf("no find the %s \n", key);
        return -1;
    }
    size_t v = at + klen + 1, n = 0;
    while (n < WIFI_PARAM_MAX && v + n < data.size() && data[v + n] != '\n' &&
           data[v + n] != '\r' && data[v + n] != '\0')
        n++;
    memcpy(out, data.data() + v, n);
    out[n] = '\0';
    return 0;
}

bool wifi_ssid_valid(const char *name) {
    if (name == nullptr) return false;
    // strlen counts bytes, so a name with multi-byte letters reaches the limit with fewer than 31
    // letters.
    if (strlen(name) > WIFI_VALUE_MAX) {
        printf("ssid too long\n");
        return false;
    }
    if (name[0] == '\0' || has_control(name)) {
        printf("%s: the name must be 1 to %d printable characters\n", "wifi_ssid_set",
               WIFI_VALUE_MAX);
        return false;
    }
    return true;
}

bool wifi_passphrase_valid(const char *text) {
    if (text == nullptr) return false;
    if (strlen(text) > WIFI_VALUE_MAX) {
        printf("phrase too long!\n");
        return false;
    }
    if (strlen(text) < WIFI_PHRASE_MIN || has_control(text)) {
        printf("%s: the passphrase must be %d to %d printable characters\n", "wifi_passphrase_set",
               WIFI_PHRASE_MIN, WIFI_VALUE_MAX);
        return false;
    }
    return true;
}

// out is cleared before in is read, so the two must be different strings.
bool wifi_conf_edit(const std::string &in, const char *key, const char *value, std::string *out) {
    std::string prefix = std::string(key) + "=";
    out->clear();
    bool found = false;
    size_t p = 0;
    while (p < in.size()) {
        size_t nl = in.find('\n', p);
        size_t end = nl == std::string::npos ? in.size() : nl + 1;
        size_t body = end;  // the line without its ending ("\n" or "\r\n")
        if (body > p && in[body - 1] == '\n') body--;
        // A first line ssid=old with a two-byte ending has end at 10 and body at 8, so bytes 8 and
        // 9 are copied behind the new value.
        if (body > p && in[body - 1] == '\r') body--;
        if (in.compare(p, prefix.size(), prefix) == 0) {
            out->append(prefix).append(value).append(in, body, end - body);
            found = true;
        } else {
            out->append(in, p, end - p);
        }
        p = end;
    }
    return found;
}

int wifi_ssid_set(const char *name) {
    if (!wifi_ssid_valid(name) || conf_update(name, nullptr) != 0) return -1;
    access_point_set("ssid", name);
    return 0;
}

int wifi_passphrase_set(const char *text) {
    if (!wifi_passphrase_valid(text) || conf_update(nullptr, text) != 0) return -1;
    access_point_set("wpa_passphrase", text);
    return 0;
}

int rssi_report_register(int socket) {
    if (!g_wifi.ready) rssi_ready_check();
    // All slots are searched before one is filled: with a free first slot and the socket in the
    // second, a single pass would store it twice.
    for (rssi_slot_t &s : g_wifi.slots) {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.socket == socket) return -1;
    }
    for (rssi_slot_t &s : g_wifi.slots) {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.socket == -1) {
            s.socket = socket;
            return 0;
        }
    }
    return 0;
}

int rssi_report_unregister(int socket) {
    for (rssi_slot_t &s : g_wifi.slots) {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.socket == socket) {
            s.socket = -1;
            return 0;
        }
    }
    return -1;
}

void rssi_report_send(void) {
    if (!g_wifi.ready) return;
    for (rssi_slot_t &s : g_wifi.slots) {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.socket == -1) continue;
        json_object *param = json_object_new_object();
        json_object_object_add(param, "rssi", json_object_new_int(signal_read()));
        json_object *obj = json_object_new_object();
        json_object_object_add(obj, "REPORT", json_object_new_int(REPORT_RSSI));
        json_object_object_add(obj, "PARAM", param);
        cmd_json_send(s.socket, obj);
        // param now belongs to obj, so this releases both.
        json_object_put(obj);
    }
}

int wifi_cmd_register(void) {
    // The status thread already runs and reads this entry.
    __atomic_store_n(&sys_hooks()->signal_strength_report, &rssi_report_send, __ATOMIC_RELEASE);
    // Set before the commands are registered, so no client can subscribe before its leaving is
    // noticed.
    sys_hooks()->client_closed = client_closed;
    return cmd_register(s_wifi_cmds, (int)(sizeof s_wifi_cmds / sizeof s_wifi_cmds[0]));
}
