/*
 * Builds the paths that records store and makes names fit for one line of text. Paths grow one
 * folder at a time through record_path_below, which converts each name as it adds it. One byte
 * test serves both the replacing of bytes in a name and the question whether a name has such
 * bytes. The paths come out at full length; shorten_path is a separate step on a finished path.
 */
#include "tester/names.h"

#include "platform/codepage.h"

#include <algorithm>

namespace {
constexpr char ROOT[] = "?:\\";
constexpr size_t ROOT_LEN = 3;
constexpr char ELLIPSIS[] = "...";
constexpr size_t ELLIPSIS_LEN = 3;

bool breaks_lines(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '\\';
}
} // namespace

std::string record_path_below(const std::string& parent, const std::string& name) {
    // `parent` must not be empty, since its last byte is read.
    std::string path = parent;
    if (path.back() != '\\') path += '\\'; // the root ends in one already
    return path + record_name(name);
}

std::string record_name(const std::string& name) {
    // Converted first, so that the test below sees the bytes a record stores.
    std::string stored = utf8_to_cp437(name);
    for (char& c : stored)
        if (breaks_lines(static_cast<unsigned char>(c))) c = '?';
    return stored;
}

bool name_breaks_lines(const std::string& name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return breaks_lines(static_cast<unsigned char>(c)); });
}

std::string escaped_text(const std::string& text, bool backslash) {
    // Two digits make one byte: 0x1B gives "\x1b" from HEX[1] and HEX[11]. Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 whole.
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\' && backslash)
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        else
            out += ch;
    }
    return out;
}

std::string record_path(const std::vector<std::string>& names) {
    std::string path = ROOT;
    for (const std::string& name : names) path = record_path_below(path, name);
    return path;
}

std::string shorten_path(const std::string& path) {
    if (path.size() <= RECORD_PATH_MAX) return path;
    size_t name_at = path.rfind('\\');
    std::string tail = path.substr(name_at); // "\FILE.TXT"
    // 79 - 3 - 3 = 73 bytes for the end, so that the head keeps at least the three of the root.
    size_t tail_max = RECORD_PATH_MAX - ROOT_LEN - ELLIPSIS_LEN;
    if (tail.size() > tail_max) tail = tail.substr(tail.size() - tail_max);
    // A 9-byte tail leaves the head 79 - 3 - 9 = 67 bytes, before it is cut back to its last
    // backslash.
    std::string head = path.substr(0, RECORD_PATH_MAX - ELLIPSIS_LEN - tail.size());
    size_t cut = head.rfind('\\');
    if (cut != std::string::npos && cut >= ROOT_LEN - 1) head.resize(cut + 1);
    return head + ELLIPSIS + tail;
}

bool record_name_kept(const std::string& name) {
    std::string stored = record_name(name); // every "?" it puts in loses a character
    return std::count(stored.begin(), stored.end(), '?') ==
           std::count(name.begin(), name.end(), '?');
}
