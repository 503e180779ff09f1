// Fuzz target: arbitrary bytes as a checksum list (the first byte chooses the SFV form and the
// list's folder), parsed and matched against a small set of files. Every expected digest must
// name a file of the set and a line of the list, and every warning must be one line.
#include "verify/checksum_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::vector<std::vector<std::string>> files = {
        {"README.TXT"}, {"DATA", "A.BIN"}, {"data", "a.bin"}, {"DATA", "MAPS", "ASIA.MAP"},
        {"Notes.txt"},  {"NOTES.TXT"},    {"x y", "z\\w"},
    };
    bool sfv = data[0] & 1;
    std::vector<std::string> dir;
    if (data[0] & 2) dir = {"DATA"};
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    ChecksumLists lists;
    lists.add("LIST", dir, text, sfv);
    lists.resolve(files);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    for (size_t i = 0; i < files.size(); ++i)
        for (const ExpectedDigest& d : lists.expected(i))
            if (d.list != 0 || d.line == 0 || d.line > lines) std::abort();
    for (const std::string& w : lists.warnings())
        if (w.find('\n') != std::string::npos || w.rfind("LIST: line ", 0) != 0) std::abort();
    return 0;
}
