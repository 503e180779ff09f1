#include "app/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct TrimCase {
    const char* text;
    uint16_t width;
    const char* kept;
    uint16_t count;
};

const TrimCase TRIM_CASES[] = {
    {"ABC   ", 6, "ABC", 3},
    {"      ", 6, "", 0},
    {"A B   ", 6, "A B", 3},
    {"ABCDEF", 6, "ABCDEF", 6},
    {"AB  \0\0", 6, "AB  ", 6}, // a NUL in the last position stops the trimming
    {"ABC   XYZ", 6, "ABC", 3}, // only the first `width` characters count
    {"\t  ", 3, "\t", 1},       // only the blank is a blank
    {"", 0, "", 0},
};

TEST(TrimRight, Table) {
    for (const TrimCase& c : TRIM_CASES) {
        char buf[16] = {};
        std::memcpy(buf, c.text, std::strlen(c.text) > c.width ? std::strlen(c.text) : c.width);
        EXPECT_EQ(trim_right(buf, c.width), c.count) << c.text;
        EXPECT_STREQ(buf, c.kept) << c.text;
    }
}

struct CardCase {
    std::string field; // the raw field bytes
    uint16_t width;
    const char* text;
};

TEST(CardText, LabelAndMakerRules) {
    const CardCase cases[] = {
        {std::string(32, ' '), 32, "* none *"},
        {std::string(32, '\0'), 32, ""}, // NUL bytes: the trimming stops at once
        {"AB  " + std::string(28, '\0'), 32, "AB  "},
        {"DEMO_DISC" + std::string(23, ' '), 32, "DEMO_DISC"},
        {std::string(32, 'L'), 32, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"},
        {std::string(80, 'M') + "TAIL" + std::string(44, ' '), 80, nullptr}, // cut at 80
        {std::string(79, 'M') + " TAIL", 80, nullptr},
    };
    for (const CardCase& c : cases) {
        char out[256];
        std::memset(out, 'x', sizeof out);
        card_text(out, reinterpret_cast<const uint8_t*>(c.field.data()), c.width);
        std::string want = c.text ? c.text : std::string(c.field.begin(), c.field.begin() + 80);
        if (!c.text) want.erase(want.find_last_not_of(' ') + 1);
        EXPECT_EQ(std::string(out), want);
    }
}

} // namespace
