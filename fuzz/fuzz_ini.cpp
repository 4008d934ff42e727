// "config.ini" read and edited in place. The input's first line is
// "section key value" (the names a request would name), the rest is the
// file. Reads of the named key and of the keys the service uses, then an
// edit of one key and of several at once, then the reads again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ini.h"
#include "fuzz_root.h"

namespace {

void read_all_keys(const char *section, const char *key) {
    char out[64];
    ini_value_t v;
    ini_get_string(section, key, out, sizeof out);
    ini_get_string(section, key, out, 1);
    ini_get(section, key, &v);
    ini_get("image_trans", "width", &v);
    ini_get("image_trans", "height", &v);
    ini_get("wifi", "ssid", &v);
    int w = 0, h = 0;
    ini_image_trans_size_get(&w, &h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_root::make();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(memchr(text, '\n', size));
    size_t head = nl != nullptr ? static_cast<size_t>(nl - text) : size;
    std::string control(text, head);
    if (control.find('\0') != std::string::npos) return 0;
    std::string names[3];
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        size_t sp = control.find(' ', at);
        names[i] = control.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        at = sp == std::string::npos ? control.size() : sp + 1;
    }
    if (names[2].size() > INI_TEXT_MAX) return 0;
    size_t body = nl != nullptr ? head + 1 : size;
    fuzz_root::write(INI_FILE, data + body, size - body);

    const char *section = names[0].c_str(), *key = names[1].c_str();
    read_all_keys(section, key);
    ini_value_t value = ini_text(names[2].c_str());
    ini_set(section, key, &value);
    read_all_keys(section, key);
    const char *keys[2] = {key, "height"};
    ini_value_t values[2] = {ini_int(static_cast<int>(size)), ini_text(names[2].c_str())};
    ini_set_keys(section, keys, values, 2);
    read_all_keys(section, key);
    return 0;
}
