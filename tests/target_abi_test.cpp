// Checks what the build assumes about the machine it runs on, so that a
// change of compiler flags or target shows up as a failing test.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

TEST(TargetAbi, IntegerSizes) {
    EXPECT_EQ(sizeof(int32_t), 4u);
    EXPECT_EQ(sizeof(int), 4u);
    EXPECT_EQ(sizeof(float), 4u);
    EXPECT_EQ(sizeof(double), 8u);
#if defined(__arm__)
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_EQ(CHAR_MIN, 0) << "plain char is unsigned on ARM";
#endif
}

TEST(TargetAbi, LittleEndian) {
    const uint32_t v = 0x01020304u;
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    EXPECT_EQ(b[0], 0x04);
}

TEST(TargetAbi, FloatsAreNotContracted) {
    // With fused multiply-add the rounding of a*b+c differs; -ffp-contract=off
    // keeps host and target results the same.
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 when the product
    // is rounded first; a fused operation keeps the 2^-24.
    volatile float a = 1.0f + 1.0f / 4096.0f;
    volatile float c = -(1.0f + 1.0f / 2048.0f);
    float x = a, y = a, z = c;
    float r = x * y + z;
    EXPECT_EQ(r, 0.0f);
}
