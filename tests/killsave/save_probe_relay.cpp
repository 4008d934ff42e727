// Skyrelay's in-place edits, one generation at a time and one save per
// file: two "config.ini" keys at once, then the access point's name in
// "hostapd.conf".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ini.h"
#include "core/wifi.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int gen = atoi(argv[1]);
    const char *keys[] = {"width", "height"};
    ini_value_t size[] = {ini_int(640 + gen), ini_int(360 + gen)};
    if (ini_set_keys("image_trans", keys, size, 2) != 0) return 1;
    std::string ssid = "Drone_gen" + std::to_string(gen);
    if (wifi_ssid_set(ssid.c_str()) != 0) return 1;
    printf("saved %d\n", gen);
    return 0;
}
