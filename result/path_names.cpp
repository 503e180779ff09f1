#include "result/path_names.h"

#include <cstring>

namespace {

char tailBuffer[PATH_TAIL_MAX + 1];

bool is_name_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // ! # $ % & ' ( ) - @ ^ _ ` { } ~
    return c == 0x21 || (c >= 0x23 && c <= 0x29) || c == 0x2D || c == 0x40 ||
           (c >= 0x5E && c <= 0x60) || c == 0x7B || c == 0x7D || c == 0x7E;
}

enum ByteClass { NAME_CHAR = 0, BLANK = 1, DOT = 2, OTHER = 3 };

ByteClass byte_class(unsigned char c) {
    if (is_name_char(c)) return NAME_CHAR;
    if (c == ' ') return BLANK;
    if (c == '.') return DOT;
    return OTHER;
}

// Next state by current state (0-4) and byte class; state 0 is final.
constexpr int NEXT_STATE[5][4] = {
    {0, 0, 0, 0}, // 0: not a file name
    {2, 0, 0, 0}, // 1: nothing read
    {2, 4, 3, 0}, // 2: in the name
    {3, 4, 0, 0}, // 3: after a dot
    {4, 4, 3, 0}, // 4: after a blank
};

} // namespace

const char* path_tail(const char* text, int16_t width) {
    // Below 2 there is no room for the ".." itself, so such widths count as 2.
    int effective = width > PATH_TAIL_MAX ? PATH_TAIL_MAX : width < 2 ? 2 : width;
    size_t length = std::strlen(text);
    if (length <= size_t(effective)) {
        std::memcpy(tailBuffer, text, length + 1);
        return tailBuffer;
    }
    size_t keep = size_t(effective) - 2;
    tailBuffer[0] = '.';
    tailBuffer[1] = '.';
    std::memcpy(tailBuffer + 2, text + length - keep, keep);
    tailBuffer[2 + keep] = '\0';
    return tailBuffer;
}

uint16_t cut_at_blank(char* text, uint16_t limit) {
    uint16_t passed = 0;
    while (passed < limit && text[passed] != '\0' && text[passed] != ' ') ++passed;
    text[passed] = '\0';
    return passed;
}

int file_name_kind(const char* text) {
    int state = 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && state != 0;
         ++p)
        state = NEXT_STATE[state][byte_class(*p)];
    return state == 1 ? 0 : state;
}
