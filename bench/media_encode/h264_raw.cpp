// Encodes raw YU12 frames from a file with the host H.264 engine, the way
// the live view feeds it (by physical address, scaled by the engine), and
// prints the frames per second. The counterpart of the same conversion by
// ffmpeg in vs_ffmpeg.py.
//
//   bench_h264_raw <raw file> <w> <h> <dst w> <dst h> <bit/s> <encodes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/h264_encode.h"
#include "platform/phys_mem.h"

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s raw w h dw dh bitrate encodes\n", argv[0]);
        return 2;
    }
    int w = atoi(argv[2]), h = atoi(argv[3]), dw = atoi(argv[4]), dh = atoi(argv[5]);
    int bitrate = atoi(argv[6]), encodes = atoi(argv[7]);
    size_t frame = (size_t)w * h * 3 / 2;
    FILE *f = fopen(argv[1], "rb");
    if (f == nullptr) return 1;
    std::vector<uint32_t> phys;
    for (;;) {
        uint32_t p = 0;
        void *v = phys_mem_alloc(frame, &p);
        if (v == nullptr) break;
        if (fread(v, 1, frame, f) != frame) {
            phys_mem_free(p);
            break;
        }
        phys.push_back(p);
    }
    fclose(f);
    if (phys.empty()) return 1;
    h264_encoder_t *enc = h264_encode_create();
    h264_encode_config_t c{};
    c.src_width = w;
    c.src_height = h;
    c.dst_width = dw;
    c.dst_height = dh;
    c.stride = w;
    c.pix_fmt = H264_PIX_FMT_YUV420P;
    c.bitrate = bitrate;
    c.frame_rate = 30;
    c.vbv_size = 4 << 20;
    c.key_interval = 30;
    if (h264_encode_config(enc, &c) != 0) return 1;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < encodes; i++) {
        if (h264_encode_input_a_frame_by_phy(enc, phys[(size_t)i % phys.size()]) != 0) return 1;
        h264_out_frame_t out;
        while (h264_encode_get_one_bitstream_frame(enc, &out) == 0)
            h264_encode_free_one_bitstream_frame(enc, &out);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.2f\n", encodes / s);
    h264_encode_destroy(enc);
    for (uint32_t p : phys) phys_mem_free(p);
    return 0;
}
