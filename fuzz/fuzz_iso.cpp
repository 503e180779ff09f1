// Fuzz target: arbitrary bytes as an ISO 9660 image from its sector 16 on (the system area before
// it reads as zeros), read by the ISO 9660 reader. The reader must never read outside the image
// nor the system area, and its tree must hold together: every name non-empty and free of NUL and
// "/" (control bytes and "\" stay for the stored path to replace), every node in its parent's
// list once, every warning one line. Each zisofs-compressed file is then decoded from its
// extents: the decoder must never read outside them nor give more than it was asked for.
#include "tester/iso_reader.h"
#include "tester/zisofs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t SYSTEM_AREA = 16;
    const uint64_t sectors = SYSTEM_AREA + (size + CD_SECTOR_SIZE - 1) / CD_SECTOR_SIZE;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        if (lba < SYSTEM_AREA || count == 0) std::abort();
        if (lba >= sectors) return 0;
        uint32_t n = uint32_t(std::min<uint64_t>(count, sectors - lba));
        std::memset(buf, 0, size_t(n) * CD_SECTOR_SIZE);
        size_t from = size_t(lba - SYSTEM_AREA) * CD_SECTOR_SIZE;
        if (from < size)
            std::memcpy(buf, data + from, std::min(size - from, size_t(n) * CD_SECTOR_SIZE));
        return n;
    };
    IsoVolume volume;
    std::string error;
    if (iso_read_volume(read, 0, sectors, volume, error) != 0) {
        if (error.empty() || !volume.nodes.empty()) std::abort();
        return 0;
    }
    if (volume.nodes.empty() || !volume.nodes[0].dir) std::abort();
    if (volume.sectors_read > 3 * sectors + 64) std::abort();
    std::vector<int> listed(volume.nodes.size(), 0);
    for (uint32_t n = 0; n < volume.nodes.size(); ++n) {
        const IsoNode& node = volume.nodes[n];
        if (n != 0) {
            const std::string_view name = volume.name(node);
            if (node.parent >= n || name.empty()) std::abort();
            for (char c : name)
                if (c == '\0' || c == '/') std::abort();
            if (name == "." || name == "..") std::abort();
        }
        for (uint32_t c = node.first_child; c < node.first_child + node.child_count; ++c) {
            if (c >= volume.nodes.size() || volume.nodes[c].parent != n) std::abort();
            ++listed[c];
        }
    }
    for (uint32_t n = 1; n < volume.nodes.size(); ++n)
        if (listed[n] != 1) std::abort();
    for (const std::string& w : volume.warnings)
        if (w.empty() || w.find('\n') != std::string::npos) std::abort();

    // The compressed files, each up to a bound (blocks of zeros cost no stored bytes).
    constexpr uint64_t MOST = 1 << 20;
    std::vector<uint8_t> out(64 * 1024);
    for (const IsoNode& node : volume.nodes) {
        if (node.dir || !node.zf.version) continue;
        uint64_t stored = 0;
        for (const IsoExtent& e : node.extents) stored += e.size;
        ZisofsRead raw = [&](uint64_t at, uint8_t* buf, size_t n) -> ssize_t {
            if (n == 0 || at >= stored || n > stored - at) std::abort();
            for (const IsoExtent& e : node.extents) {
                if (at >= e.size) {
                    at -= e.size;
                    continue;
                }
                n = size_t(std::min<uint64_t>(n, e.size - at));
                uint64_t from = uint64_t(e.lba) * CD_SECTOR_SIZE + at;
                if (from >= sectors * CD_SECTOR_SIZE) return 0;
                n = size_t(std::min<uint64_t>(n, sectors * CD_SECTOR_SIZE - from));
                std::memset(buf, 0, n);
                uint64_t system = uint64_t(SYSTEM_AREA) * CD_SECTOR_SIZE;
                for (size_t i = 0; i < n; ++i)
                    if (from + i >= system && from + i - system < size)
                        buf[i] = data[from + i - system];
                return ssize_t(n);
            }
            std::abort();
        };
        ZisofsDecoder decoder(node.zf, node.size, stored);
        uint64_t pos = 0;
        while (pos < std::min(node.size, MOST)) {
            ssize_t got = decoder.read(raw, pos, out.data(), out.size());
            if (got > ssize_t(out.size())) std::abort();
            if (got <= 0) {
                if (decoder.stored_offset(pos) > stored) std::abort();
                break;
            }
            pos += uint64_t(got);
        }
        if (pos > node.size) std::abort();
    }
    return 0;
}
