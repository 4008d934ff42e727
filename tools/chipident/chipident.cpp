// chipident: prints a per-device 32-bit identifier derived from the chip's
// factory identifier words, as eight lower-case hexadecimal digits.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/board_path.h"

namespace {

// Selects a register through the dump file and reads its value back.
// A dump file that cannot be opened reads as all ones.
uint32_t read_register(const std::string &dump, const char *address) {
    int fd = open(dump.c_str(), O_RDWR);
    if (fd < 0) return 0xFFFFFFFFu;
    ssize_t w = write(fd, address, 8);
    (void)w;
    close(fd);

    fd = open(dump.c_str(), O_RDWR);
    if (fd < 0) return 0xFFFFFFFFu;
    char text[11] = {};
    ssize_t n = read(fd, text, 10);
    close(fd);
    if (n <= 0) return 0;
    // Parsed wide and cut to 32 bits, so a long reply reads the same on a
    // 32-bit and a 64-bit long.
    return static_cast<uint32_t>(strtoull(text, nullptr, 16));
}

}  // namespace

int main() {
    const std::string dump = common::board_path("/sys/class/tervo_dump/dump");
    static const char *const kAddress[4] = {"01c23800", "01c23804", "01c23808", "01c2380c"};
    uint32_t word[4];
    for (int i = 0; i < 4; i++) word[i] = read_register(dump, kAddress[i]);

    uint32_t id = word[3] ^ word[2] ^ (word[1] & 0xFu);
    char out[9];
    snprintf(out, sizeof out, "%08x", id);
    ssize_t w = write(STDOUT_FILENO, out, 8);
    (void)w;
    return 0;
}
