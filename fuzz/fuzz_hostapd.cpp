// "hostapd.conf" read and edited: the input's first line is the new value,
// the rest the file. The line edit, the checks of a name and passphrase,
// and the reads of both keys from the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/wifi.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_root::make();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(memchr(text, '\n', size));
    size_t head = nl != nullptr ? static_cast<size_t>(nl - text) : size;
    std::string value(text, head);
    if (value.find('\0') != std::string::npos) return 0;
    size_t body = nl != nullptr ? head + 1 : size;
    std::string conf(text + body, size - body);

    fuzz_root::write(WIFI_HOSTAPD_FILE, conf.data(), conf.size());
    char out[WIFI_PARAM_MAX + 1];
    for (const char *key : {"ssid", "wpa_passphrase", "ssid2", "x"}) {
        if (wifiParmRead(key, out) == 0 && strlen(out) > WIFI_PARAM_MAX) abort();
    }
    wifi_ssid_valid(value.c_str());
    wifi_passphrase_valid(value.c_str());
    for (const char *key : {"ssid", "wpa_passphrase"}) {
        std::string edited;
        if (!wifi_conf_edit(conf, key, value.c_str(), &edited)) continue;
        // An accepted value that passes the checks reads back unchanged.
        fuzz_root::write(WIFI_HOSTAPD_FILE, edited.data(), edited.size());
        bool valid = strcmp(key, "ssid") == 0 ? wifi_ssid_valid(value.c_str())
                                              : wifi_passphrase_valid(value.c_str());
        if (valid && wifiParmRead(key, out) == 0 && value.find('\r') == std::string::npos &&
            value != out)
            abort();
    }
    return 0;
}
