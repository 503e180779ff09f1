#include "app/size_text.h"

#include <charconv>

const char* size_text(int32_t value) {
    static char text[16];
    char* end = text;
    auto decimal = [&](int32_t v) { end = std::to_chars(end, text + sizeof text, v).ptr; };
    if (value < 1024) {
        decimal(value);
        *end++ = 'b';
    } else if (value < 1048576) {
        decimal(value / 1024);
        *end++ = 'k';
    } else {
        int32_t megabytes = value / 1048576;
        int32_t tenths = (value - megabytes * 1048576) / 102400; // steps of 100k, not 0.1M
        if (tenths > 9) tenths = 9;
        decimal(megabytes);
        if (tenths != 0) {
            *end++ = '.';
            *end++ = char('0' + tenths);
        }
        *end++ = 'M';
    }
    *end = '\0';
    return text;
}
