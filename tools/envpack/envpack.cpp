// envpack: turns a prepared boot-loader environment file into the fixed-size
// image of the environment partition: CRC-32 (little-endian) then data.
//
//   envpack <input_config_file> <out_put_bin_file>
//
// The first 4 bytes of the input are its header (the checksum's place) and
// are skipped; the rest is copied byte for byte and padded with zeros.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kImageSize = 0x20000;
constexpr size_t kHeaderSize = 4;
constexpr size_t kDataSize = kImageSize - kHeaderSize;

// CRC-32 of IEEE 802.3, reflected, as zlib's crc32(0, ...).
uint32_t crc32_ieee(const uint8_t *p, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint8_t image[kImageSize];

// Reads up to n bytes, continuing short reads; -1 on error.
ssize_t read_full(int fd, uint8_t *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        printf("This program generate the u-boot env partition from config file\n");
        printf("Usage: %s input_config_file out_put_bin_file\n", argv[0]);
        return 0;
    }

    int in = open(argv[1], O_RDONLY);
    off_t size = 0;
    if (in >= 0) {
        size = lseek(in, 0, SEEK_END);
        // Refuse an input that cannot fit before the output is truncated.
        if (size > static_cast<off_t>(kImageSize)) {
            printf("%s is %lld bytes: the environment data can hold at most %u bytes\n", argv[1],
                   static_cast<long long>(size), static_cast<unsigned>(kDataSize));
            close(in);
            return 255;
        }
    }
    int out = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0744);

    if (in < 0) {
        printf("%s ", argv[1]);
        fflush(stdout);
        perror("open error");
        if (out >= 0) close(out);
        return 255;
    }
    if (out < 0) {
        printf("%s ", argv[2]);
        fflush(stdout);
        perror("can not create file");
        close(in);
        return 255;
    }

    // An input shorter than its header carries no data.
    size_t data_len =
        size > static_cast<off_t>(kHeaderSize) ? static_cast<size_t>(size) - kHeaderSize : 0;
    if (size < 0 || lseek(in, kHeaderSize, SEEK_SET) < 0 ||
        read_full(in, image + kHeaderSize, data_len) < 0) {
        printf("read failed");
        close(in);
        close(out);
        return 255;
    }

    uint32_t crc = crc32_ieee(image + kHeaderSize, kDataSize);
    for (int i = 0; i < 4; i++) image[i] = static_cast<uint8_t>(crc >> (8 * i));

    ssize_t w = write(out, image, kImageSize);
    if (w <= 0) printf("Write error, create env image failed\n");

    close(in);
    close(out);
    return 0;
}
