// The report pacing of the image algorithm on scripted frame times.
#include <gtest/gtest.h>

#include <vector>

#include "media/image_algorithm.h"

namespace {

// Replays a list of frame times through image_algorithm_report_due and collects the indices of the
// frames that reported, so the tests can compare plain index lists. The caller-held time starts at
// -1, before any frame, and is carried from call to call.
std::vector<int> reporting(const std::vector<int64_t> &stamps) {
    std::vector<int> out;
    int64_t last = -1;
    for (size_t i = 0; i < stamps.size(); i++)
        if (image_algorithm_report_due(&last, stamps[i])) out.push_back((int)i);
    return out;
}

TEST(ImageAlgorithmPacing, EverySixteenthFrameAt30FramesPerSecond) {
    std::vector<int64_t> stamps;
    // Integer division puts frame 15 at exactly 500 ms, which does not report, and frame 16 at 533
    // ms, which does.
    for (int i = 0; i < 50; i++) stamps.push_back(100000 + (int64_t)i * 1000 / 30);
    EXPECT_EQ(reporting(stamps), (std::vector<int>{16, 32, 48}));
}

TEST(ImageAlgorithmPacing, Table) {
    struct Case {
        const char *name;
        std::vector<int64_t> stamps;
        std::vector<int> reports;
    } cases[] = {
        {"exactly 500 ms does not report", {0, 500}, {}},
        {"501 ms reports", {0, 501}, {1}},
        {"timed from the last report", {0, 501, 1001, 1002}, {1, 3}},
        {"a clock going back never reports", {5000, 1000, 1400}, {}},
        {"the first frame only sets the time", {7000}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(reporting(c.stamps), c.reports) << c.name;
}

}  // namespace
