#include "platform/codepage.h"

#include <iconv.h>

std::string utf8_to_cp437(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) ascii = false;
    if (ascii) return std::string(text);

    iconv_t cd = iconv_open("CP437", "UTF-8");
    if (cd == iconv_t(-1)) {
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
        bool valid = len != 0 && len <= text.size() - i;
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            out += '?';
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
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        bool one = iconv(cd, &in, &in_left, &o, &out_left) != size_t(-1) && in_left == 0 &&
                   o == out_buf + 1;
        out += one ? out_buf[0] : '?';
        i += len;
    }
    iconv_close(cd);
    return out;
}
