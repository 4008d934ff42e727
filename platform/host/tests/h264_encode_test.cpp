/*
 * Tests the H.264 encoder through its C interface: stream header, key frame interval, delivery
 * from the output ring, and refusal of bad arguments. Each test configures an encoder, feeds it
 * the physical address of a drawn Frame, gets the encoded frame and gives it back with the free
 * call. That last step matters, because a frame that is got but not freed keeps its room in the
 * ring.
 */
#include "platform/h264_encode.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "platform/phys_mem.h"
#include "platform/vcam.h"
#include "test_root.h"

namespace {

// A test picture in physically addressed memory, freed with the object. A failed allocation leaves
// virt null, so a test that depends on the picture checks it first.
struct Frame {
    uint32_t phys = 0;
    uint8_t *virt = nullptr;
    Frame(int w, int h, uint32_t counter) {
        // Luma takes w * h bytes and each chroma plane a quarter of that: 1632x928 needs 1514496 +
        // 2 * 378624 = 2271744 bytes. U starts at w * h, V a quarter plane later.
        virt = static_cast<uint8_t *>(phys_mem_alloc((size_t)w * h * 3 / 2, &phys));
        if (virt != nullptr)
            vcam_draw_frame(virt, virt + w * h, virt + w * h + w * h / 4, w, h, counter);
    }
    ~Frame() {
        if (virt != nullptr) phys_mem_free(phys);
    }
};

// Builds a valid configuration that tests then spoil or adjust one field at a time. The source
// stride equals the width, so it matches the unpadded rows that Frame draws.
h264_encode_config_t config(int sw, int sh, int dw, int dh, int vbv = 1 << 20) {
    h264_encode_config_t c{};
    c.src_width = sw;
    c.src_height = sh;
    c.dst_width = dw;
    c.dst_height = dh;
    c.stride = sw;
    c.pix_fmt = H264_PIX_FMT_YUV420P;
    c.bitrate = 2621440;
    c.frame_rate = 30;
    c.vbv_size = vbv;
    c.key_interval = 30;
    c.qp_min = 10;
    return c;
}

// NAL unit types of an Annex-B byte string, in order.
std::vector<int> nal_types(const std::vector<uint8_t> &s) {
    std::vector<int> t;
    // Matches the three bytes 00 00 01, so a four-byte start code is counted once, at its last
    // three bytes. The low five bits of the next byte are the type: 0x65 gives 5. Writing the
    // bound as i + 3 keeps an empty string from underflowing.
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) t.push_back(s[i + 3] & 0x1f);
    return t;
}

// Copies both pieces into one contiguous string, so a start code split by the ring's end is still
// found and the bytes outlive the free call.
std::vector<uint8_t> join(const h264_out_frame_t &f) {
    std::vector<uint8_t> v(f.data0, f.data0 + f.size0);
    if (f.size1 > 0) v.insert(v.end(), f.data1, f.data1 + f.size1);
    return v;
}

}  // namespace

TEST(H264Encode, HeaderThenKeyFramesAtTheFixedInterval) {
    h264_encoder_t *enc = h264_encode_create();
    ASSERT_NE(enc, nullptr);
    h264_encode_config_t c = config(1632, 928, 1280, 720);
    ASSERT_EQ(h264_encode_config(enc, &c), 0);
    uint8_t *hdr = nullptr;
    int32_t len = 0;
    ASSERT_EQ(h264_encode_get_sps_pps(enc, &hdr, &len), 0);
    // Type 7 is the sequence parameter set, type 8 the picture parameter set.
    EXPECT_EQ(nal_types(std::vector<uint8_t>(hdr, hdr + len)), (std::vector<int>{7, 8}));
    Frame f(1632, 928, 0);
    ASSERT_NE(f.virt, nullptr);
    std::vector<int> keys;
    // With a key interval of 30, frames 0 to 64 hold three key frames: 0, 30 and 60.
    for (int i = 0; i < 65; i++) {
        ASSERT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), 0) << i;
        h264_out_frame_t out{};
        ASSERT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), 0);
        std::vector<int> types = nal_types(join(out));
        ASSERT_FALSE(types.empty());
        // Type 5 is a slice of an IDR picture; the encoder's own key_frame flag has to agree with
        // the stream.
        bool idr = types[0] == 5;
        EXPECT_EQ(idr, out.key_frame == 1);
        for (int t : types) EXPECT_NE(t, 7) << "the header is not repeated in frames";
        if (idr) keys.push_back(i);
        ASSERT_EQ(h264_encode_free_one_bitstream_frame(enc, &out), 0);
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 30, 60}));
    // Forcing a key frame restarts the interval from it.
    ASSERT_EQ(h264_encode_set_encode_Iframe(enc, 1), 0);
    // This is frame 65, between the regular key frames 60 and 90, so its key flag can only come
    // from the request.
    ASSERT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), 0);
    h264_out_frame_t out{};
    ASSERT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), 0);
    EXPECT_EQ(out.key_frame, 1u);
    EXPECT_EQ(h264_encode_free_one_bitstream_frame(enc, &out), 0);
    EXPECT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), -1) << "nothing left";
    EXPECT_EQ(h264_encode_destroy(enc), 0);
}

TEST(H264Encode, FramesWrapInTheRingAsTwoPieces) {
    h264_encoder_t *enc = h264_encode_create();
    h264_encode_config_t c = config(320, 240, 320, 240, 64 * 1024);
    ASSERT_EQ(h264_encode_config(enc, &c), 0);
    int wrapped = 0;
    size_t total = 0;
    for (int i = 0; i < 120; i++) {
        Frame f(320, 240, (uint32_t)i * 37);
        ASSERT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), 0);
        h264_out_frame_t out{};
        ASSERT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), 0);
        if (out.size1 > 0) {
            wrapped++;
            // The first piece ends where the ring ends, so data0 + size0 minus the ring size of
            // 65536 is the ring's first byte.
            EXPECT_EQ(out.data1, out.data0 + out.size0 - 64 * 1024)
                << "the second piece starts the ring";
        } else {
            EXPECT_EQ(out.data1, nullptr);
        }
        std::vector<uint8_t> v = join(out);
        ASSERT_GE(v.size(), 4u);
        // The OR is zero only if both bytes are zero, which admits three-byte and four-byte start
        // codes alike.
        EXPECT_EQ(v[0] | v[1], 0) << "each frame starts with a start code";
        total += v.size();
        ASSERT_EQ(h264_encode_free_one_bitstream_frame(enc, &out), 0);
    }
    // More output than the ring holds proves that the write position went round at least once.
    EXPECT_GT(total, 64u * 1024);
    EXPECT_GT(wrapped, 0);
    h264_encode_destroy(enc);
}

TEST(H264Encode, FullRingDropsTheFrameAndForcesAKeyFrame) {
    h264_encoder_t *enc = h264_encode_create();
    h264_encode_config_t c = config(640, 480, 640, 480, 4 << 20);
    ASSERT_EQ(h264_encode_config(enc, &c), 0);
    Frame f(640, 480, 1234);
    h264_out_frame_t out{};
    ASSERT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), 0);
    ASSERT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), 0);
    // The frame may already be split, so its size is the sum of both pieces. If it were 40000
    // bytes, the new ring would have 60000, and holding one key frame would leave 20000.
    uint32_t key_size = out.size0 + out.size1;
    // A ring of one and a half key frames: a second key frame cannot fit
    // while the first is held.
    c.vbv_size = (int32_t)(key_size + key_size / 2);
    // The first frame was never freed, yet configuring again has to succeed and start with an
    // empty ring: the gets below find a single frame.
    ASSERT_EQ(h264_encode_config(enc, &c), 0);
    ASSERT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), 0);
    // Without this request the unchanged picture would give a small delta frame, which could fit
    // in the remaining third of the ring.
    ASSERT_EQ(h264_encode_set_encode_Iframe(enc, 1), 0);
    EXPECT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), -1) << "the ring is full";
    ASSERT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), 0);
    ASSERT_EQ(h264_encode_free_one_bitstream_frame(enc, &out), 0);
    EXPECT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), -1)
        << "the dropped frame is not delivered";
    // No key frame is requested here, so the one expected below must follow from the loss itself.
    ASSERT_EQ(h264_encode_input_a_frame_by_phy(enc, f.phys), 0);
    ASSERT_EQ(h264_encode_get_one_bitstream_frame(enc, &out), 0);
    EXPECT_EQ(out.key_frame, 1u) << "after a loss the stream restarts with a key frame";
    h264_encode_destroy(enc);
}

TEST(H264Encode, RefusesBadArguments) {
    h264_encoder_t *enc = h264_encode_create();
    h264_encode_config_t c = config(640, 480, 641, 480);
    EXPECT_EQ(h264_encode_config(enc, &c), -1) << "odd destination width";
    c = config(640, 480, 640, 480);
    c.pix_fmt = 7;
    EXPECT_EQ(h264_encode_config(enc, &c), -1);
    // Both configurations above were refused, so the encoder still has none.
    EXPECT_EQ(h264_encode_input_a_frame_by_phy(enc, PHYS_MEM_BASE), -1) << "not configured";
    c = config(640, 480, 640, 480);
    ASSERT_EQ(h264_encode_config(enc, &c), 0);
    // This block has 320 * 240 * 3 / 2 = 115200 bytes, while a 640x480 frame needs 460800.
    Frame small(320, 240, 0);
    EXPECT_EQ(h264_encode_input_a_frame_by_phy(enc, small.phys), -1)
        << "a 640x480 frame does not fit the block";
    EXPECT_EQ(h264_encode_input_a_frame_by_phy(enc, 0x1000), -1);
    h264_out_frame_t out{};
    EXPECT_EQ(h264_encode_free_one_bitstream_frame(enc, &out), -1) << "nothing was got";
    EXPECT_EQ(h264_encode_set_bitrate(enc, 0), -1);
    EXPECT_EQ(h264_encode_set_bitrate(enc, 1000000), 0);
    EXPECT_EQ(h264_encode_set_frame_rate(enc, 25), 0);
    EXPECT_EQ(h264_encode_set_max_frame_interval(enc, 0), -1);
    EXPECT_EQ(h264_encode_destroy(enc), 0);
    EXPECT_EQ(h264_encode_destroy(nullptr), -1);
    EXPECT_EQ(h264_encode_get_sps_pps(nullptr, nullptr, nullptr), -1);
}
