/*
 * Converts text between UTF-8 and code page 437 in both directions. Towards the code page, plain
 * ASCII is returned as it came, and other text is cut into single UTF-8 sequences that iconv
 * translates one by one. The way back needs no iconv: the table gives each high byte's code point
 * and utf8_append encodes it. No state is kept between calls, as the iconv descriptor is opened
 * and closed within one conversion.
 */
#include "platform/codepage.h"

#include <cstdint>
#include <iconv.h>

namespace {

// Code page 437 from 0x80 up, as Unicode code points.
constexpr uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

} // namespace

std::string utf8_to_cp437(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) ascii = false;
    if (ascii) return std::string(text);

    iconv_t cd = iconv_open("CP437", "UTF-8");
    if (cd == iconv_t(-1)) {
        // Without a converter each byte from 0x80 up costs its own '?', so a two-byte character
        // gives two.
        for (unsigned char c : text) out += c < 0x80 ? char(c) : '?';
        return out;
    }
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence at a time, so that a character costs exactly one '?'.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // i is below text.size() here, so the subtraction cannot wrap, and a sequence cut off by
        // the end of the text is refused before its bytes are read.
        bool valid = len != 0 && len <= text.size() - i;
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            out += '?';
            // Only the lead byte is passed over, so what follows is looked at afresh: C3 41 gives
            // "?A".
            ++i;
            continue;
        }
        char in_buf[4];
        for (size_t k = 0; k < len; ++k) in_buf[k] = text[i + k];
        char* in = in_buf;
        size_t in_left = len;
        char out_buf[8];
        char* o = out_buf;
        size_t out_left = sizeof out_buf;
        // Puts the descriptor back in its initial state, so that a sequence that failed cannot
        // affect the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        bool one = iconv(cd, &in, &in_left, &o, &out_left) != size_t(-1) && in_left == 0 &&
                   o == out_buf + 1;
        out += one ? out_buf[0] : '?';
        i += len;
    }
    iconv_close(cd);
    return out;
}

// The lead byte's high bits tell the length and each further byte carries six bits: 0x20A7 becomes
// E2 82 A7.
void utf8_append(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string cp437_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        // c is at least 0x80 here, so the index stays within 0 to 127: byte 0x9E takes entry 30,
        // 0x20A7.
        utf8_append(out, CP437_HIGH[c - 0x80]);
    }
    return out;
}
