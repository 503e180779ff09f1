#include "app/size_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SizeCase {
    int32_t value;
    const char* text;
};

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

TEST(SizeText, OneStaticBufferThatTheNextCallOverwrites) {
    const char* first = size_text(1024);
    const char* second = size_text(2048);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "2k");
}

} // namespace
