/*
 * Each byte from 0x20 to 0xFF except DEL is converted and compared with what iconv gives, then
 * control bytes are checked to pass unchanged and four high bytes to survive the way there and
 * back.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <string>

namespace {

TEST(Codepage, Cp437ToUtf8AgreesWithIconvOnEveryByte) {
    iconv_t cd = iconv_open("UTF-8", "CP437");
    if (cd == iconv_t(-1)) GTEST_SKIP() << "the C library has no CP437 converter";
    for (int c = 0x20; c < 0x100; ++c) {
        if (c == 0x7F) continue; // DEL: a control byte, passed as it is
        char in_buf[1] = {char(c)};
        char out_buf[8];
        char* in = in_buf;
        char* out = out_buf;
        size_t in_left = 1, out_left = sizeof out_buf;
        ASSERT_NE(iconv(cd, &in, &in_left, &out, &out_left), size_t(-1)) << c;
        EXPECT_EQ(cp437_to_utf8(std::string(1, char(c))), std::string(out_buf, out)) << c;
    }
    iconv_close(cd);
    // The length is given because the text begins with a zero byte, which would otherwise end it.
    EXPECT_EQ(cp437_to_utf8(std::string("\0\x01\n\x7F", 4)), std::string("\0\x01\n\x7F", 4));
    EXPECT_EQ(utf8_to_cp437(cp437_to_utf8("\x80\xB3\xFE\xFF")), "\x80\xB3\xFE\xFF");
}

} // namespace
