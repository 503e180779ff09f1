// Fuzz target: arbitrary bytes as a checksum list (the first byte chooses the SFV form and the
// list's folder), parsed and matched against a small set of files. Every expected digest must
// name a file of the set and a line of the list, and every warning must be one line. The same
// bytes, as a volume descriptor's application-use field, go to the implanted MD5's reader, and
// what it reads is checked over a small volume of zeros.
#include "verify/checksum_list.h"
#include "verify/implanted_md5.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void implanted_md5(const uint8_t* data, size_t size) {
    uint8_t pvd[2048] = {1, 'C', 'D', '0', '0', '1', 1};
    // A volume of 17 to 80 sectors, in both byte orders unless the size's low bit says otherwise.
    const uint32_t sectors = 17 + uint32_t(size % 64);
    pvd[80] = uint8_t(sectors);
    pvd[87] = uint8_t(sectors + (size & 64 ? 1 : 0));
    std::memset(pvd + 883, ' ', 512);
    std::memcpy(pvd + 883, data, std::min<size_t>(size, 512));

    ImplantedMd5 implanted;
    std::string why;
    const bool present = implanted_md5_parse(pvd, implanted, why);
    if (present != implanted.present || (present && !why.empty()) ||
        why.find('\n') != std::string::npos)
        std::abort();
    if (!present) return;
    if (implanted.covered_bytes() == 0 || implanted.covered_bytes() > sectors * 2048u) std::abort();

    static const uint8_t zeros[80 * 2048] = {};
    ImplantedMd5Check check(implanted);
    const size_t chunk = size % 5000 + 1;
    for (size_t at = 0; at < sizeof(zeros); at += chunk)
        check.feed(zeros + at, std::min(chunk, sizeof(zeros) - at));
    const Md5Outcome o = check.finish();
    if (!check.complete() || o.verdict == Md5Verdict::incomplete || o.found_hex.size() != 32 ||
        o.expected_hex.size() != 32 || o.first_bad_fragment > o.fragments_checked ||
        (o.verdict == Md5Verdict::matched) !=
            (o.found_hex == o.expected_hex && o.first_bad_fragment == 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    implanted_md5(data, size);
    if (size == 0) return 0;
    static const std::vector<std::vector<std::string>> files = {
        {"README.TXT"}, {"DATA", "A.BIN"}, {"data", "a.bin"}, {"DATA", "MAPS", "ASIA.MAP"},
        {"Notes.txt"},  {"NOTES.TXT"},     {"x y", "z\\w"},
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
