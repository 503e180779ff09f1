/*
 * Writes a byte count as digits and a unit letter, rounding down: 1536 gives "1k". Both functions
 * end the text themselves, because to_chars writes no terminator.
 */
#include "app/size_text.h"

#include <charconv>

namespace {

char text[24]; // the longest: 17592186044415.9M

template <typename T> char* decimal(char* at, T value) {
    return std::to_chars(at, text + sizeof text - 1, value).ptr;
}

} // namespace

const char* size_text_u64(uint64_t value) {
    char* end = text;
    if (value < 1024) {
        end = decimal(end, value);
        *end++ = 'b';
    } else if (value < 1048576) {
        end = decimal(end, value / 1024);
        *end++ = 'k';
    } else {
        uint64_t megabytes = value / 1048576;
        // The rest can hold ten whole steps, hence the cap: 2097151 leaves 1048575, which divides
        // to 10 and is shown as "1.9M".
        uint64_t tenths = (value - megabytes * 1048576) / 102400; // steps of 100k, not 0.1M
        if (tenths > 9) tenths = 9;
        end = decimal(end, megabytes);
        if (tenths != 0) {
            *end++ = '.';
            *end++ = char('0' + tenths);
        }
        *end++ = 'M';
    }
    *end = '\0';
    return text;
}

const char* size_text(int32_t value) {
    if (value >= 0) return size_text_u64(uint64_t(value));
    char* end = decimal(text, value); // every negative count is below 1024: bytes
    *end++ = 'b';
    *end = '\0';
    return text;
}
