#include "core/wifi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/sys_path.h"

int wifiParmRead(const char *key, char *out) {
    if (key == nullptr || out == nullptr || key[0] == '\0') return -1;
    out[0] = '\0';
    FILE *f = fopen(sys_path(WIFI_HOSTAPD_FILE).s, "re");
    if (f == nullptr) {
        printf("no this file\n");
        return -1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size < 0) size = 0;
    char *data = static_cast<char *>(malloc((size_t)size + 1));
    if (data == nullptr) {
        fclose(f);
        printf("%s: malloc failed!\n", "wifiParmRead");
        return -1;
    }
    size_t got = fread(data, 1, (size_t)size, f);
    data[got] = '\0';
    fclose(f);

    // The key must start a line and be followed by '=': "ssid" is not found
    // inside "ignore_broadcast_ssid=0".
    size_t klen = strlen(key);
    const char *hit = nullptr;
    for (const char *p = data; p != nullptr && *p != '\0';) {
        if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
            hit = p;
            break;
        }
        p = strchr(p, '\n');
        if (p != nullptr) p++;
    }
    if (hit == nullptr) {
        printf("no find the %s \n", key);
        free(data);
        return -1;
    }
    const char *v = hit + klen + 1;
    size_t n = 0;
    while (n < WIFI_PARAM_MAX && v[n] != '\0' && v[n] != '\n' && v[n] != ' ' && v[n] != '\r') n++;
    memcpy(out, v, n);
    out[n] = '\0';
    free(data);
    return 0;
}
