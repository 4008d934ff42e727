// libstillshot's defaults, argument checks and failure paths.
#include "libstillshot/jpeg_encode.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "test_root.h"
#include "platform/phys_mem.h"
#include "platform/vcam.h"

namespace {

// Owns one planar picture in physical memory for the length of a test. The destructor gives the
// block back, so a Frame has to outlive each encode that is handed its addresses, and it must not
// be copied because both copies would free the same phys.
struct Frame {
    uint32_t phys = 0;
    uint8_t *virt = nullptr;
    int w, h;
    Frame(int w_, int h_) : w(w_), h(h_) {
        virt = static_cast<uint8_t *>(phys_mem_alloc((size_t)w * h * 3 / 2, &phys));
        // The planes lie back to back: w * h bytes of luma, then two chroma planes of a quarter of
        // that. At 640x480 the chroma planes start at 307200 and 384000, and the block ends at
        // 460800.
        if (virt != nullptr) vcam_draw_frame(virt, virt + w * h, virt + w * h * 5 / 4, w, h, 77);
    }
    ~Frame() { phys_mem_free(phys); }
    uint32_t chroma() const { return phys + (uint32_t)(w * h); }
};

// Zeroing first leaves each option not set here at 0, which is what lets the tests probe the
// defaults. Output size equals input size, so nothing is scaled unless a test changes dst_width or
// dst_height.
ven_jpg_cfg_st config(int w, int h) {
    ven_jpg_cfg_st c;
    memset(&c, 0, sizeof(c));
    c.src_width = c.dst_width = c.stride = w;
    c.src_height = c.dst_height = h;
    c.input_format = 2;
    return c;
}

// Encodes the frame once; the picture's bytes (empty on failure).
std::vector<uint8_t> encode(ven_jpg_cfg_st cfg, const Frame &f, uint32_t *thumb_len = nullptr) {
    std::vector<uint8_t> out;
    jpeg_encode_t *h = jpeg_encode_create();
    if (h == nullptr || jpeg_encode_config(h, &cfg) != 0) return out;
    if (jpeg_encode_input_a_frame_by_phy_yc(h, f.phys, f.chroma()) == 0) {
        uint8_t *t = nullptr;
        // Starts at 0, so a picture without a thumbnail reports a length of 0 to the caller.
        uint32_t tl = 0;
        jpeg_encode_get_thumbnail_data(h, &t, &tl);
        if (thumb_len != nullptr) *thumb_len = tl;
        VencOutputBuffer o;
        if (jpeg_encode_get_one_bitstream_frame(h, &o) == 0) {
            // The bytes are copied out before the buffer is handed back below, because ptr0 and
            // ptr1 point at memory the encoder lends only until then.
            out.assign(o.ptr0, o.ptr0 + o.size0);
            // A picture can arrive in two pieces; the second follows directly on the first.
            if (o.size1 > 0) out.insert(out.end(), o.ptr1, o.ptr1 + o.size1);
            jpeg_encode_put_one_bitstream_frame(h, &o);
        }
    }
    jpeg_encode_destroy(h);
    return out;
}

}  // namespace

TEST(JpegEncode, QualityAndBufferDefaults) {
    Frame f(640, 480);
    ven_jpg_cfg_st c = config(640, 480);
    std::vector<uint8_t> dflt = encode(c, f);
    c.quality = 90;
    std::vector<uint8_t> q90 = encode(c, f);
    c.quality = 40;
    std::vector<uint8_t> q40 = encode(c, f);
    // Without this check two failed encodes would both be empty and the comparison below would
    // pass.
    ASSERT_FALSE(dflt.empty());
    EXPECT_EQ(dflt, q90) << "quality 0 means 90";
    EXPECT_LT(q40.size(), q90.size());

    jpeg_encode_t *h = jpeg_encode_create();
    c = config(640, 480);
    ASSERT_EQ(jpeg_encode_config(h, &c), 0);
    // jpeg_encode_config writes the adapter into the caller's own struct, which is why c is
    // inspected after the call.
    EXPECT_EQ(c.mem_ops, MemAdapterGetOpsS()) << "the configuration gets the memory adapter";
    VencVbvInfo vbv{};
    ASSERT_EQ(jpeg_encode_get_vbv_info(h, &vbv), 0);
    EXPECT_EQ(vbv.vbv_size, 0x200000u) << "bitstream buffer 0 means 2 MiB";
    jpeg_encode_destroy(h);
}

TEST(JpegEncode, ThumbnailOnlyWithTheFlag) {
    Frame f(1632, 928);
    ven_jpg_cfg_st c = config(1632, 928);
    // A value that no result here should give, so the 0 expected below proves that encode stored a
    // length.
    uint32_t len = 99;
    ASSERT_FALSE(encode(c, f, &len).empty());
    EXPECT_EQ(len, 0u);
    c.thumb_enable = 1;
    c.thumb_width = 320;
    c.thumb_height = 240;
    ASSERT_FALSE(encode(c, f, &len).empty());
    EXPECT_GT(len, 0u);
}

// JPEG frame size from the SOF0 segment.
std::pair<int, int> jpeg_size(const std::vector<uint8_t> &j) {
    // Starts behind the two-byte start marker and steps from segment to segment. The bound keeps
    // the furthest byte read, j[i + 8], inside the data.
    for (size_t i = 2; i + 9 < j.size();) {
        if (j[i] != 0xff) return {-1, -1};
        uint8_t m = j[i + 1];
        size_t len = (size_t)j[i + 2] << 8 | j[i + 3];
        // Height comes before width in the segment, and the pair is returned width first. Width
        // bytes 0x02 0x80 give 2 * 256 + 128 = 640.
        if (m == 0xc0) return {j[i + 7] << 8 | j[i + 8], j[i + 5] << 8 | j[i + 6]};
        // The length field counts its own two bytes but not the two marker bytes, hence the extra
        // 2.
        i += 2 + len;
    }
    return {-1, -1};
}

TEST(JpegEncode, ScalesToSizesThatAreNotWholeBlocks) {
    Frame f(1632, 928);
    // Sizes such as 650x491 and 33x17 leave partial 16-pixel blocks at the right and bottom edges.
    // In the 1632x928 case the picture is 102 by 58 whole blocks and only the thumbnail is uneven.
    struct Case {
        int w, h, tw, th;
    } cases[] = {
        {640, 480, 320, 240}, {650, 491, 100, 75}, {1632, 928, 161, 121}, {33, 17, 17, 16}};
    for (const Case &k : cases) {
        ven_jpg_cfg_st c = config(1632, 928);
        c.dst_width = k.w;
        c.dst_height = k.h;
        c.thumb_enable = 1;
        c.thumb_width = k.tw;
        c.thumb_height = k.th;
        uint32_t tl = 0;
        std::vector<uint8_t> j = encode(c, f, &tl);
        ASSERT_FALSE(j.empty()) << k.w << "x" << k.h;
        EXPECT_EQ(jpeg_size(j), std::make_pair(k.w, k.h));
        EXPECT_GT(tl, 0u);
    }
}

TEST(JpegEncode, FailuresLeaveTheHandleUsable) {
    Frame f(640, 480);
    jpeg_encode_t *h = jpeg_encode_create();
    ven_jpg_cfg_st c = config(640, 480);
    c.vbv_size = 4096;  // far too small for the picture
    ASSERT_EQ(jpeg_encode_config(h, &c), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(jpeg_encode_input_a_frame_by_phy_yc(h, f.phys, f.chroma()), -1);
    EXPECT_EQ(jpeg_encode_input_a_frame_by_phy_yc(h, 0, f.chroma()), -1);
    // The frame was allocated at exactly w * h * 3 / 2 bytes, so shifting both addresses by 4096
    // puts the end of the chroma 4096 bytes beyond it.
    EXPECT_EQ(jpeg_encode_input_a_frame_by_phy_yc(h, f.phys + 4096, f.chroma() + 4096), -1)
        << "the planes would run past the frame";
    // Repeated failures would use up the input buffers if each one were not returned, and the
    // AddOneInputBuffer message checked below would then show up.
    for (int i = 0; i < 5; i++) jpeg_encode_input_a_frame_by_phy_yc(h, f.phys, f.chroma());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("jpeg_encode_input_a_frame_by_phy_yc:encode one frame fail"),
              std::string::npos);
    EXPECT_NE(out.find("jpeg_encode_input_a_frame_by_phy_yc:invalid physical address"),
              std::string::npos);
    EXPECT_EQ(out.find("AddOneInputBuffer error"), std::string::npos) << "failed inputs went back";
    VencOutputBuffer o;
    EXPECT_EQ(jpeg_encode_get_one_bitstream_frame(h, &o), -1) << "nothing was encoded";
    jpeg_encode_destroy(h);

    EXPECT_EQ(jpeg_encode_config(nullptr, &c), -1);
    EXPECT_EQ(jpeg_encode_input_a_frame_by_phy_yc(nullptr, f.phys, f.chroma()), -1);
    EXPECT_EQ(jpeg_encode_get_thumbnail_data(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(jpeg_encode_get_one_bitstream_frame(nullptr, &o), -1);
    EXPECT_EQ(jpeg_encode_put_one_bitstream_frame(nullptr, &o), -1);
    // Destroying a null handle counts as success, unlike the other calls, which return -1 for it.
    EXPECT_EQ(jpeg_encode_destroy(nullptr), 0);
}

TEST(JpegEncode, BitrateOnlyWithinItsRange) {
    jpeg_encode_t *h = jpeg_encode_create();
    ven_jpg_cfg_st c = config(640, 480);
    ASSERT_EQ(jpeg_encode_config(h, &c), 0);
    // The last row shows that a bitrate of 0 is refused even when the minimum is 0 as well.
    struct Case {
        int32_t bitrate, max, min;
        int result;
    } cases[] = {
        {1000000, 2000000, 500000, 0}, {2000000, 2000000, 500000, 0},   // bounds are inclusive
        {500000, 2000000, 500000, 0},  {2000001, 2000000, 500000, -1},  // above the maximum
        {499999, 2000000, 500000, -1}, {0, 2000000, 0, -1},
    };
    for (const Case &k : cases) {
        c.bitrate = k.bitrate;
        c.max_bitrate = k.max;
        c.min_bitrate = k.min;
        testing::internal::CaptureStdout();
        EXPECT_EQ(jpeg_encode_set_bitrate(h, &c), k.result) << k.bitrate;
        std::string out = testing::internal::GetCapturedStdout();
        // The message has to appear exactly when the call is refused, so an accepted bitrate must
        // stay silent.
        EXPECT_EQ(out.find("bitrate is not right") != std::string::npos, k.result != 0) << out;
    }
    EXPECT_EQ(jpeg_encode_set_bitrate(h, nullptr), -1);
    EXPECT_EQ(jpeg_encode_set_frame_rate(h, 25), 0);
    jpeg_encode_destroy(h);
}
