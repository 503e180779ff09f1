// Test support for the UDF reader: small UDF images built in memory, with folders, files of every
// allocation form, hard links, a symbolic link and a FIFO, in each kind of partition (physical,
// sparable with a spared packet, virtual with its allocation table, metadata with its mirror),
// and the places of their descriptors for tests that damage them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class UdfKind { physical, sparable, virtual15, virtual20, metadata };

// How a file's data is recorded.
enum class UdfForm { short_ad, long_ad, extended_ad, embedded, chain, sparse };

struct UdfItem {
    enum Type { file, dir, symlink, fifo, hard_link } type = file;
    std::string path; // "a/b.txt"; missing folders are made
    std::string data; // a file: its bytes; a hard link: the path of its file
    UdfForm form = UdfForm::short_ad;
    bool extended = false;       // an extended file entry
    uint64_t sparse_size = 0;    // UdfForm::sparse: the size, beyond the data all unrecorded
    uint8_t characteristics = 0; // extra identifier characteristics (hidden 1, deleted 4)
    std::string raw_name;        // when set: the name as recorded (its compression byte first)
    // An entry of ICB strategy 4096: an older entry ("old", embedded), then an indirect entry
    // naming this one, in the blocks before it.
    bool indirect = false;
    // A folder: its identifiers in two extents, the first (the parent's identifier alone) ending
    // within its sector and recorded after the second.
    bool split = false;
};

struct UdfImageOptions {
    UdfKind kind = UdfKind::physical;
    uint16_t revision = 0; // 0: as the kind needs (1.02, 1.50, 1.50, 2.01, 2.50)
    std::string label = "UDF Test";
    std::vector<UdfItem> items;
};

struct UdfImage {
    std::string bytes;
    std::map<std::string, uint32_t> entry;    // a path ("" the root) -> its file entry's sector
    std::map<std::string, uint32_t> dir_data; // a folder -> its identifiers' first sector
    std::map<std::string, std::vector<uint32_t>> chain; // a file -> its allocation extents' sectors
    uint32_t file_set = 0;                              // the file set descriptor's sector
    uint32_t table = 0; // the sparing table's or the allocation table's entry's sector
    uint32_t meta_entry = 0, mirror_entry = 0;
    uint32_t spared_from = 0, spared_to = 0; // the spared packet's first sector and its new place
    // The logical block of a path's file entry in the partition that holds it.
    std::map<std::string, uint32_t> entry_block;
};

UdfImage udf_image(const UdfImageOptions& options);

// Seals the descriptor at `sector` (+ `offset` bytes) again after an edit: its CRC over the
// length its tag gives and its tag checksum.
void udf_reseal(std::string& image, uint32_t sector, size_t offset = 0);
