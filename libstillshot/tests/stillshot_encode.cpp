// Encodes one test frame with libstillshot and writes the picture and its
// thumbnail, for checks with outside tools.
//
//   stillshot_encode PHOTO THUMB WIDTH HEIGHT [thumb=WxH] [make=..] [model=..]
//                    [date=..] [quality=N] [vbv=N] [dst=WxH]
//
// The frame is the simulated camera's picture with counter 1234 drawn in;
// DRONE_ROOT must name a writable board root (the frame memory lives there).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libstillshot/jpeg_encode.h"
#include "platform/phys_mem.h"
#include "platform/vcam.h"

namespace {

// Writes up to two pieces in a row, skipping an empty one, so two zero lengths still create an
// empty file. The file is closed even after a failed write, and the result of fclose counts
// because buffered bytes may only reach the disk there.
bool write_file(const char *path, const uint8_t *a, size_t na, const uint8_t *b, size_t nb) {
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return false;
    bool ok = (na == 0 || fwrite(a, 1, na, f) == na) && (nb == 0 || fwrite(b, 1, nb, f) == nb);
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s PHOTO THUMB WIDTH HEIGHT [key=value...]\n", argv[0]);
        return 2;
    }
    int w = atoi(argv[3]), h = atoi(argv[4]);
    ven_jpg_cfg_st cfg;
    memset(&cfg, 0, sizeof(cfg));
    // Output size follows the input size until a dst= argument replaces it.
    cfg.src_width = cfg.dst_width = cfg.stride = w;
    cfg.src_height = cfg.dst_height = h;
    cfg.input_format = 2;
    // These strings must live as long as cfg, which keeps only their c_str() pointers. Parsing
    // into a string local to the loop would leave those pointers dangling.
    std::string make, model, date;
    for (int i = 5; i < argc; i++) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        // Status 2 stands for bad arguments; failures while allocating, encoding or writing give
        // 1.
        if (eq == std::string::npos) return 2;
        std::string k = a.substr(0, eq), v = a.substr(eq + 1);
        if (k == "thumb") {
            cfg.thumb_enable = 1;
            sscanf(v.c_str(), "%dx%d", &cfg.thumb_width, &cfg.thumb_height);
        } else if (k == "dst") {
            sscanf(v.c_str(), "%dx%d", &cfg.dst_width, &cfg.dst_height);
        } else if (k == "make") {
            make = v;
            cfg.exif_make = make.c_str();
        } else if (k == "model") {
            model = v;
            cfg.exif_model = model.c_str();
        } else if (k == "date") {
            date = v;
            cfg.exif_datetime = date.c_str();
        } else if (k == "quality") {
            cfg.quality = atoi(v.c_str());
        } else if (k == "vbv") {
            cfg.vbv_size = atoi(v.c_str());
        } else {
            return 2;
        }
    }
    uint32_t phys = 0;
    uint8_t *frame = static_cast<uint8_t *>(phys_mem_alloc((size_t)w * h * 3 / 2, &phys));
    if (frame == nullptr) return 1;
    vcam_draw_frame(frame, frame + (size_t)w * h, frame + (size_t)w * h * 5 / 4, w, h, 1234);

    jpeg_encode_t *enc = jpeg_encode_create();
    if (enc == nullptr || jpeg_encode_config(enc, &cfg) != 0) return 1;
    if (jpeg_encode_input_a_frame_by_phy_yc(enc, phys, phys + (uint32_t)(w * h)) != 0) return 1;
    uint8_t *thumb = nullptr;
    uint32_t thumb_len = 0;
    if (jpeg_encode_get_thumbnail_data(enc, &thumb, &thumb_len) != 0) return 1;
    VencOutputBuffer out;
    if (jpeg_encode_get_one_bitstream_frame(enc, &out) != 0) return 1;
    // The thumbnail file is written only if the photo was. Without thumb= the length is 0 and the
    // second file comes out empty.
    bool ok = write_file(argv[1], out.ptr0, out.size0, out.ptr1, out.size1) &&
              write_file(argv[2], thumb, thumb_len, nullptr, 0);
    printf("photo %u bytes, thumbnail %u bytes\n", out.size0 + out.size1, thumb_len);
    // Returned only after both files are written, since out and thumb are read straight from the
    // encoder's memory. The frame memory goes last, once the encoder that was given its address is
    // gone.
    jpeg_encode_put_one_bitstream_frame(enc, &out);
    jpeg_encode_destroy(enc);
    phys_mem_free(phys);
    return ok ? 0 : 1;
}
