// Live-view encoder pieces that need no camera: the bitrate rule and the
// copy of an encoded frame into the stream source's buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "media/frame_encode.h"
#include "media/live_image_trans.h"

TEST(LiveImageTrans, BitrateFollowsTheDestinationArea)
{
    struct {
        int width, height, bitrate;
    } cases[] = {
        {1280, 720, 2621440}, {640, 480, 872960}, {320, 240, 217600},
        {1280, 704, 2562560},  // 700 lines rounded up to 704
        {321, 240, 217600},    // the area is floored to 1/1024 of 1280 x 720 first
    };
    for (const auto &c : cases)
        EXPECT_EQ(image_trans_bitrate(c.width, c.height), c.bitrate) << c.width << "x" << c.height;
}

TEST(LiveImageTrans, FrameCopyDropsOrCuts)
{
    std::string a = "0123456789", b = "abcdef";
    frm_out_info f{};
    f.data0 = (uint8_t *)a.data();
    f.data1 = (uint8_t *)b.data();
    struct {
        uint32_t size0, size1;
        unsigned capacity;
        std::string out;
    } cases[] = {
        {10, 0, 11, "0123456789"},        // one piece
        {10, 6, 100, "0123456789abcdef"}, // two pieces
        {10, 6, 16, "0123456789abcdef"},  // exactly full: all of it, cut to capacity
        {10, 6, 13, "0123456789abc"},     // second piece cut
        {10, 6, 10, ""},                  // first piece does not fit: dropped
        {10, 0, 5, ""},
    };
    for (const auto &c : cases) {
        f.size0 = c.size0;
        f.size1 = c.size1;
        std::vector<uint8_t> buf(c.capacity + 8, 'x');
        int n = image_trans_copy_frame(&f, buf.data(), c.capacity);
        EXPECT_EQ(std::string((char *)buf.data(), (size_t)n), c.out) << c.capacity;
        EXPECT_EQ(buf[c.capacity], 'x') << "wrote past the buffer";
    }
}
