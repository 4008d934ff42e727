// Frames per second of the host encoder engines, fed like the service feeds
// them: camera-sized YU12 frames in the physical arena, by address.
//
//   build/release/bin/bench_media_encode
//
// Frames are the simulated camera's moving pictures (eight different
// frames in turn). The board root is a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libstillshot/jpeg_encode.h"
#include "platform/h264_encode.h"
#include "platform/phys_mem.h"
#include "platform/vcam.h"

namespace {

// Owns up to n YU12 frames in physical memory and keeps just their physical addresses, which the
// encoders take. Allocation stops at the first failure, so phys can end up shorter than n and
// callers must check its size. The object must stay the only owner, as a copy would free the same
// addresses twice.
struct Frames {
    std::vector<uint32_t> phys;
    int w, h;
    Frames(int w_, int h_, int n) : w(w_), h(h_) {
        for (int i = 0; i < n; i++) {
            uint32_t p = 0;
            auto *v = static_cast<uint8_t *>(phys_mem_alloc((size_t)w * h * 3 / 2, &p));
            if (v == nullptr) break;
            // The planes lie back to back: Y takes w*h bytes, then U and V take a quarter of that
            // each. At 1632 x 928, U starts at byte 1514496, V at 1893120, and the frame ends at
            // 2271744. The last argument steps by 3 per frame, so the pictures differ.
            vcam_draw_frame(v, v + (size_t)w * h, v + (size_t)w * h * 5 / 4, w, h, (uint32_t)i * 3);
            phys.push_back(p);
        }
    }
    ~Frames() {
        for (uint32_t p : phys) phys_mem_free(p);
    }
};

void h264(benchmark::State &state, int sw, int sh, int dw, int dh, int bitrate) {
    Frames frames(sw, sh, 8);
    // A partial set is refused because the loop indexes phys modulo 8 and would read past the end
    // of a shorter vector.
    if (frames.phys.size() != 8) {
        state.SkipWithError("no frame memory");
        return;
    }
    h264_encoder_t *enc = h264_encode_create();
    h264_encode_config_t c{};
    c.src_width = sw;
    c.src_height = sh;
    c.dst_width = dw;
    c.dst_height = dh;
    c.stride = sw;
    c.pix_fmt = H264_PIX_FMT_YUV420P;
    c.bitrate = bitrate;
    c.frame_rate = 30;
    c.vbv_size = 0x100000;
    c.key_interval = 30;
    c.qp_min = 10;
    if (h264_encode_config(enc, &c) != 0) {
        state.SkipWithError("config");
        return;
    }
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        if (h264_encode_input_a_frame_by_phy(enc, frames.phys[i++ % 8]) != 0) {
            state.SkipWithError("encode");
            break;
        }
        h264_out_frame_t out{};
        // Zero means a frame was handed out. Its length is split over two sizes, so both are added
        // before it is given back. A pass that yields no frame still counts as an iteration and
        // lowers bytes/frame.
        if (h264_encode_get_one_bitstream_frame(enc, &out) == 0) {
            bytes += out.size0 + out.size1;
            h264_encode_free_one_bitstream_frame(enc, &out);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    // kIsRate divides the count by the elapsed time, which is wall time here because the
    // benchmarks are registered with UseRealTime.
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] =
        state.iterations() ? (double)bytes / (double)state.iterations() : 0;
    // The encoder goes before the frames, which are freed only when the function returns.
    h264_encode_destroy(enc);
}

void jpeg(benchmark::State &state, int sw, int sh, int dw, int dh, bool thumb) {
    Frames frames(sw, sh, 4);
    if (frames.phys.size() != 4) {
        state.SkipWithError("no frame memory");
        return;
    }
    jpeg_encode_t *enc = jpeg_encode_create();
    ven_jpg_cfg_st c;
    memset(&c, 0, sizeof(c));
    // Rows carry no padding, so the stride equals the width, as Frames lays them out.
    c.src_width = c.stride = sw;
    c.src_height = sh;
    c.dst_width = dw;
    c.dst_height = dh;
    c.input_format = 2;
    c.vbv_size = 0x400000;
    c.thumb_enable = thumb ? 1 : 0;
    c.thumb_width = 320;
    c.thumb_height = 240;
    if (jpeg_encode_config(enc, &c) != 0) {
        state.SkipWithError("config");
        return;
    }
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        uint32_t y = frames.phys[i++ % 4];
        // This call takes luma and chroma addresses separately. Chroma starts right after the Y
        // plane, 7990272 bytes on for a 3264 x 2448 still.
        if (jpeg_encode_input_a_frame_by_phy_yc(enc, y, y + (uint32_t)(sw * sh)) != 0) {
            state.SkipWithError("encode");
            break;
        }
        uint8_t *t = nullptr;
        uint32_t tl = 0;
        // The thumbnail is fetched inside the timed loop so that its cost counts; the data itself
        // is not used.
        jpeg_encode_get_thumbnail_data(enc, &t, &tl);
        VencOutputBuffer out;
        if (jpeg_encode_get_one_bitstream_frame(enc, &out) == 0) {
            bytes += out.size0 + out.size1;
            jpeg_encode_put_one_bitstream_frame(enc, &out);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] =
        state.iterations() ? (double)bytes / (double)state.iterations() : 0;
    jpeg_encode_destroy(enc);
}

// Live view: camera video 1632 x 928 to the live size (default 1280 x 720,
// smallest 320 x 240) at the live view's bitrates.
BENCHMARK_CAPTURE(h264, live_1632x928_to_1280x720, 1632, 928, 1280, 720, 2621440)->UseRealTime();
BENCHMARK_CAPTURE(h264, live_1632x928_to_640x480, 1632, 928, 640, 480, 872960)->UseRealTime();
BENCHMARK_CAPTURE(h264, live_1632x928_to_320x240, 1632, 928, 320, 240, 217600)->UseRealTime();
// Photo: still 3264 x 2448 with the 320 x 240 thumbnail.
BENCHMARK_CAPTURE(jpeg, photo_3264x2448_thumb_320x240, 3264, 2448, 3264, 2448, true)->UseRealTime();
// Recording thumbnail: video 1632 x 928 to 640 x 480 with a 320 x 240 thumbnail.
BENCHMARK_CAPTURE(jpeg, record_thumb_1632x928_to_640x480, 1632, 928, 640, 480, true)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // mkdtemp writes the unique name into this array, so it must be writable, and root points into
    // it.
    char tmpl[] = "/tmp/bench-media-XXXXXX";
    const char *root = mkdtemp(tmpl);
    if (root == nullptr) return 1;
    // Set before any benchmark runs, replacing an inherited value, so that the platform code works
    // under the temporary root.
    setenv("DRONE_ROOT", root, 1);
    std::string tmp = std::string(root) + "/tmp";
    if (system(("mkdir -p " + tmp).c_str()) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The exit status reflects the removal of the folder, not the benchmark results.
    return system(("rm -rf " + std::string(root)).c_str()) == 0 ? 0 : 1;
}
