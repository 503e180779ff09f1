/*
 * Checks how byte counts turn into short text: bytes below 1024, whole k below 1048576, then M
 * with at most one decimal. The table of 32-bit values also goes through the 64-bit function, so
 * the two must agree. Both return the same static buffer, so a result is compared before the next
 * call.
 */
#include "app/size_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SizeCase {
    int32_t value;
    const char* text;
};

// The decimal counts steps of 102400 bytes and stops at 9: 1150975 is 102399 over 1M and shows
// none, 1150976 shows .1, and 2072576, ten steps over, stays at 1.9M.
const SizeCase SIZE_CASES[] = {
    {0, "0b"},
    {1023, "1023b"},
    {1024, "1k"},
    {1048575, "1023k"},
    {1048576, "1M"},
    {1150975, "1M"},
    {1150976, "1.1M"},
    {2072575, "1.9M"},
    {2072576, "1.9M"},
    {2097151, "1.9M"},
    {2097152, "2M"},
    {123456789, "117.7M"},
    {2147483647, "2047.9M"},
    {-1, "-1b"},
    {-2147483647 - 1, "-2147483648b"},
};

TEST(SizeText, Table) {
    for (const SizeCase& c : SIZE_CASES) EXPECT_STREQ(size_text(c.value), c.text) << c.value;
}

struct WideCase {
    uint64_t value;
    const char* text;
};

TEST(SizeText, SixtyFourBitSizesByTheSameRules) {
    const WideCase cases[] = {
        {0, "0b"},
        {1150976, "1.1M"},
        {2147483647, "2047.9M"},
        {2147483648ull, "2048M"},
        {4294967295ull, "4095.9M"},
        {4700100000ull, "4482.3M"},
        {4700ull * 1048576, "4700M"},
        {4700ull * 1048576 + 102399, "4700M"},
        {4700ull * 1048576 + 102400, "4700.1M"},
        {18446744073709551615ull, "17592186044415.9M"},
    };
    for (const WideCase& c : cases) EXPECT_STREQ(size_text_u64(c.value), c.text) << c.value;
    for (const SizeCase& c : SIZE_CASES) {
        // A negative value would wrap to a huge unsigned one.
        if (c.value < 0) continue;
        EXPECT_STREQ(size_text_u64(uint64_t(c.value)), c.text) << c.value;
    }
}

TEST(SizeText, OneStaticBufferThatTheNextCallOverwrites) {
    const char* first = size_text(1024);
    const char* second = size_text(2048);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "2k");
    EXPECT_EQ(size_text_u64(1), first);
}

} // namespace
