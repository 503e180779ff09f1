/*
 * Packs codes of growing width into bytes through a 64-bit accumulator, so a test can spell out a
 * stream code by code.
 */
#include "tests/support/code_stream.h"

int code_width_of(int k) {
    if (k <= 254) return 9;
    if (k <= 766) return 10;
    if (k <= 1790) return 11;
    if (k <= 3838) return 12;
    if (k <= 7934) return 13;
    return 14;
}

std::vector<uint8_t> code_stream(const std::vector<uint16_t>& codes, bool padding) {
    constexpr uint16_t RESET = 256;
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int count = 0;
    int k = 0;
    for (uint16_t code : codes) {
        int bits = code_width_of(++k);
        // The reset code itself is still written at the old width; the code after it starts again
        // at 9 bits.
        if (code == RESET) k = 0;
        acc = (acc << bits) | code;
        count += bits;
        while (count >= 8) out.push_back(uint8_t(acc >> (count -= 8)));
    }
    if (count > 0) out.push_back(uint8_t(acc << (8 - count)));
    if (padding) out.insert(out.end(), {0, 0});
    return out;
}
