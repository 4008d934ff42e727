/*
 * Keeps the usage counters, the device identifier and the Wi-Fi role in file-local state, filled
 * from small board files. Writes to flash, flushes and reboots are posted to the storage worker,
 * while the version file is written directly. usage_load has to come before counting: a count made
 * first would start from zero and replace the stored record. A role switch passes the arming, role
 * and credential checks before it posts its files and then the reboot.
 */
#include "core/sysfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/console.h"
#include "core/io_worker.h"
#include "core/loop.h"

namespace {

int g_arm_count = 0;
int g_fail_count = 0;
uint32_t g_device_id = 0;
int g_role_known = 0;
int g_role_client = 0;
// Atomic, so the query can be installed or removed while another thread is asking whether the
// aircraft is armed.
std::atomic<int (*)()> g_is_armed{nullptr};

// Reads up to `size` bytes of a board file; -1 when it cannot be opened.
int read_small(const char *board, char *out, int size, int flags) {
    BoardPath bp;
    int fd = open(board_path(bp, board), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    int got = 0;
    // read() may deliver less than asked, so the loop goes on until the buffer is full, the file
    // ends or an error comes. Bytes read before an error are still returned, and an empty file
    // gives 0, not -1.
    while (got < size) {
        ssize_t r = read(fd, out + got, static_cast<size_t>(size - got));
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    close(fd);
    return got;
}

// Digits past the limit are still consumed, so `p` ends behind the whole number. 9999999999 stops
// growing after its tenth digit and comes back as INT_MAX; no digits at all give 0.
int parse_count(const char *&p, const char *end) {
    long long v = 0;  // wide enough for INT_MAX * 10 on every target
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        if (v < INT_MAX) v = v * 10 + (*p - '0');
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

bool armed() {
    // Loaded once, so the null test and the call use the same pointer even if the query is removed
    // in between.
    int (*q)() = g_is_armed.load();
    return q && q();
}

// The file is read once per process; later calls use the cached role. A missing file or other text
// counts as access point, and bytes after the first 16 are ignored.
void load_role() {
    if (g_role_known) return;
    char text[32] = {};
    int n = read_small("/netPrivate/wifiActor", text, sizeof text - 1, O_RDONLY);
    g_role_client = n > 0 && strncmp(text, "WifiActor=CLIENT", 16) == 0;
    g_role_known = 1;
}

bool clean_text(const char *s) {
    for (; *s; s++) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be refused as
        // control characters.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

int usage_format(char *out, int size, int arm, int fail) {
    int n = snprintf(out, static_cast<size_t>(size), "%d %d \r\n", arm, fail);
    if (n < 0 || n + 1 > size) return 0;
    return n + 1;  // the zero byte is part of the record
}

// For "12 3" the first count stops at the space, one space is skipped and the second count is 3.
// Text that ends early leaves the missing count at 0.
void usage_parse(const char *text, int len, int *arm, int *fail) {
    const char *p = text;
    const char *end = text + len;
    *arm = parse_count(p, end);
    while (p < end && *p != ' ') p++;
    if (p < end) p++;
    *fail = parse_count(p, end);
}

int usage_load() {
    console_infof(MOD_PARAM, "record init\r\n\r\n");
    char text[31];
    int n = read_small("/netPrivate/record_use", text, 30, O_RDWR);
    if (n < 0) {
        g_arm_count = 0;
        g_fail_count = 0;
        return usage_save();
    }
    usage_parse(text, n, &g_arm_count, &g_fail_count);
    console_infof(MOD_PARAM, "arm,fail:%d,%d\r\n", g_arm_count, g_fail_count);
    return 1;
}

namespace {

void usage_saved(int ok) {
    if (!ok) console_infof(MOD_PARAM, "record use open fail\r\n\r\n");
}

}  // namespace

int usage_save() {
    char rec[32];
    // Two ten-digit counters take 25 bytes with the zero byte, so the record fits and `n` is not 0
    // here.
    int n = usage_format(rec, sizeof rec, g_arm_count, g_fail_count);
    return io_post_file(IO_RECORD_USE, rec, static_cast<size_t>(n), 1, usage_saved);
}

void usage_count_takeoff() {
    // Stops at INT_MAX, since going on would overflow a signed int.
    if (g_arm_count < INT_MAX) g_arm_count++;
    usage_save();
}

void usage_count_failure() {
    if (g_fail_count < INT_MAX) g_fail_count++;
    usage_save();
}

void usage_get(int *arm, int *fail) {
    if (arm) *arm = g_arm_count;
    if (fail) *fail = g_fail_count;
}

// Takes hex digits up to a newline and skips a "0x" pair: "0x1A2b" gives 0x1a2b. Empty text gives
// 0, and another character gives 0xffffffff.
uint32_t sysinfo_parse_id(const char *text, int len) {
    uint32_t id = 0;
    for (int i = 0; i < len && text[i] != '\n'; i++) {
        char c = text[i];
        if (c == '0' && i + 1 < len && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i++;
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return 0xffffffffu;
        id = (id << 4) + static_cast<uint32_t>(digit);
    }
    return id;
}

int sysinfo_init() {
    char text[10];
    // Ten bytes hold "0x" and eight digits. The buffer gets no zero byte, so the length goes along
    // to the parser.
    int n = read_small("/tmp/pilot_id", text, sizeof text, O_RDONLY);
    g_device_id = n < 0 ? 0 : sysinfo_parse_id(text, n);

    char version[32];
    snprintf(version, sizeof version, "%3d:2022-03-28 16:37:58 \r\n", 2);
    // Cuts off the line end that the format produced.
    version[24] = '\0';  // 24 characters and the zero byte
    BoardPath bp;
    int fd =
        open(board_path(bp, "/tmp/pilot_version"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, version, 25) != 25) { /* a short write leaves the file as it is */
        }
        close(fd);
    }

    system_run_start();
    load_role();
    console_infof(MOD_SYS, "init id:%x\r\n", g_device_id);
    return 1;
}

uint32_t sysinfo_device_id() {
    return g_device_id;
}

void storage_flush() {
    io_post_flush();
}

void system_reboot() {
    io_post_reboot();
}

int wifi_role_is_client() {
    load_role();
    return g_role_client;
}

int wifi_credentials_valid(const char *ssid, const char *passphrase) {
    if (!ssid || !passphrase) return 0;
    size_t sl = strlen(ssid), pl = strlen(passphrase);
    return sl >= 1 && sl <= 32 && pl >= 8 && pl <= 63 && clean_text(ssid) && clean_text(passphrase);
}

void sysfiles_set_armed_query(int (*is_armed)()) {
    g_is_armed.store(is_armed);
}

int wifi_set_role(int role, const char *ssid, const char *passphrase) {
    if (armed()) return 0;
    load_role();
    if (role == 1) {
        if (g_role_client) return 0;
        // With neither value given, the existing client configuration stays as it is and just the
        // role changes.
        bool given = ssid && passphrase && ssid[0] && passphrase[0];
        // A value the Wi-Fi client would not take, or that would break out
        // of its quoted line, refuses the whole switch.
        if (given && !wifi_credentials_valid(ssid, passphrase)) return 0;
        console_infof(MOD_HAL, "set wifi client mode\r\n");
        if (given) {
            char conf[256];
            int n = snprintf(conf, sizeof conf,
                             "ap_scan=1\r\nnetwork={\r\n\tssid=\"%s\"\r\n\tpsk=\"%s\"\r\n}\r\n",
                             ssid, passphrase);
            if (n < 0 || static_cast<size_t>(n) >= sizeof conf) return 0;
            io_post_file(IO_WPA_CONF, conf, static_cast<size_t>(n), 0, nullptr);
            memset(conf, 0, sizeof conf);
        }
        static const char client[] = "WifiActor=CLIENT";
        io_post_file(IO_WIFI_ACTOR, client, sizeof client - 1, 0, nullptr);
        // Changed at once, so a repeated request before the reboot is refused as already client.
        // The reboot is posted last, behind the file writes.
        g_role_client = 1;
        system_reboot();
        return 1;
    }
    if (role == 0) {
        if (!g_role_client) return 0;
        console_infof(MOD_HAL, "set wifi master mode\r\n");
        static const char server[] = "WifiActor=SERVER";
        io_post_file(IO_WIFI_ACTOR, server, sizeof server - 1, 0, nullptr);
        g_role_client = 0;
        system_reboot();
        return 1;
    }
    return 0;
}
