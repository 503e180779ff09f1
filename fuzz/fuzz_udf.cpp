// Fuzz target: arbitrary bytes as a sparse UDF image, read by the UDF reader. The bytes are
// records of a 4-byte little-endian sector number and that sector's 2,048 bytes; every other
// sector up to the highest one named reads as zeros (sector numbers of 16384 and above are passed
// over, so that no input claims a huge medium). The reader must never read outside the medium,
// must read a bounded number of sectors, and its tree must hold together: every name non-empty
// and free of NUL and "/", every node in its parent's list once, hard links naming an earlier
// file, each file that reads its size in its extents, every warning one line and at most 100.
#include "tester/udf_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t RECORD = 4 + CD_SECTOR_SIZE;
    constexpr uint32_t MAX_SECTOR = 16384;
    std::map<uint32_t, const uint8_t*> sectors_at;
    for (size_t at = 0; at + RECORD <= size; at += RECORD) {
        uint32_t lba = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 |
                       uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
        if (lba < MAX_SECTOR) sectors_at[lba] = data + at + 4;
    }
    const uint64_t sectors = sectors_at.empty() ? 0 : sectors_at.rbegin()->first + 1;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        if (count == 0 || lba >= sectors) std::abort();
        uint32_t n = uint32_t(std::min<uint64_t>(count, sectors - lba));
        std::memset(buf, 0, size_t(n) * CD_SECTOR_SIZE);
        for (auto it = sectors_at.lower_bound(lba); it != sectors_at.end() && it->first < lba + n;
             ++it)
            std::memcpy(buf + size_t(it->first - lba) * CD_SECTOR_SIZE, it->second, CD_SECTOR_SIZE);
        return n;
    };
    UdfVolume volume;
    std::string error;
    int rc = udf_read_volume(read, sectors, volume, error);
    if (volume.sectors_read > 8 * sectors + 4096) std::abort();
    if (rc != 0) {
        if (error.empty() || !volume.nodes.empty()) std::abort();
        return 0;
    }
    if (volume.nodes.empty() || !volume.nodes[0].dir) std::abort();
    std::vector<int> listed(volume.nodes.size(), 0);
    for (uint32_t n = 0; n < volume.nodes.size(); ++n) {
        const UdfNode& node = volume.nodes[n];
        if (n != 0) {
            if (node.parent >= n || node.name.empty() || node.name.size() > 255) std::abort();
            for (char c : node.name)
                if (c == '\0' || c == '/') std::abort();
            if (node.name == "." || node.name == "..") std::abort();
            if (node.same_as != UDF_NO_NODE &&
                (node.same_as >= n || volume.nodes[node.same_as].dir || node.dir))
                std::abort();
        }
        if (node.embedded.size() > CD_SECTOR_SIZE) std::abort();
        // A file that can be read has its size in its extents, or embedded.
        if (!node.dir && !node.error) {
            uint64_t held = node.embedded.size();
            for (const UdfExtent& e : node.extents) held += e.length;
            if (held != node.size) std::abort();
        }
        for (uint32_t c = node.first_child; c < node.first_child + node.child_count; ++c) {
            if (c >= volume.nodes.size() || volume.nodes[c].parent != n) std::abort();
            ++listed[c];
        }
    }
    for (uint32_t n = 1; n < volume.nodes.size(); ++n)
        if (listed[n] != 1) std::abort();
    if (volume.warnings.size() > 100) std::abort();
    for (const std::string& w : volume.warnings)
        if (w.empty() || w.find('\n') != std::string::npos) std::abort();
    return 0;
}
