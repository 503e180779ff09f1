/*
 * Builds whole UDF images in memory from a list of items. The builder makes a tree of nodes, gives
 * the entries their blocks, writes folders and then files, and finally lays the blocks out in
 * sectors and adds the volume descriptors. Blocks live in two stores: one for the physical
 * partition and, for the virtual and metadata kinds, one for the partition mapped on top of it,
 * which is copied into the first near the end. Entries get their blocks before any folder is
 * written, because identifiers record them. Positions reported to the caller are block numbers
 * until the last steps turn them into sectors.
 */
#include "tests/support/udf_image.h"

#include "platform/le.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace {

constexpr size_t SECTOR = 2048;
// The spare packet at 288 is 32 sectors long and so ends exactly where the partition begins.
constexpr uint32_t PARTITION_START = 320;
constexpr uint32_t SPARE_AREA = 288; // one packet, before the partition
constexpr uint32_t SPARING_TABLE = 258;
constexpr uint32_t PACKET = 32;
constexpr uint32_t META_BLOCKS = 128; // the metadata partition's room
// An extent's length has 30 bits, the top two being its type; this is the largest whole number of
// sectors that fits.
constexpr uint32_t MAX_EXTENT = 0x3FFFF800;

uint16_t crc_itu(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x8000 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// The CRC covers the bytes after the 16-byte tag, as many as the tag itself says, so that length
// must be set beforehand. The checksum comes last because it sums the CRC's bytes too.
void seal_tag(uint8_t* d) {
    size_t length = get_u16(d + 10);
    put_u16(d + 8, crc_itu(d + 16, length));
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + d[i]);
    d[4] = sum;
}

// Call this once the descriptor's body is complete, since it seals the bytes as they are. `length`
// includes the tag: 512 records a CRC length of 496. `location` is a block number inside a
// partition and a sector number outside one.
void tag(uint8_t* d, uint16_t ident, uint16_t version, uint32_t location, size_t length) {
    put_u16(d, ident);
    put_u16(d + 2, version);
    put_u16(d + 6, 1); // serial
    put_u16(d + 10, uint16_t(length - 16));
    put_u32(d + 12, location);
    seal_tag(d);
}

// Writes neither padding nor a terminator, so the field must already be zero. Identifiers are cut
// at 23 bytes.
void put_regid(uint8_t* p, const char* ident, uint16_t revision = 0) {
    std::memcpy(p + 1, ident, std::min<size_t>(23, std::strlen(ident)));
    put_u16(p + 24, revision);
}

std::vector<uint32_t> utf8_chars(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        uint8_t b = uint8_t(s[i]);
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's payload bits. For C3 A9, n is 2 and the mask 0x1F, giving
        // 3; the next byte makes it 3 << 6 | 0x29 = 0xE9. A sequence cut off by the end of the
        // string yields what was gathered so far.
        uint32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
        for (int k = 1; k < n && i + k < s.size(); ++k) c = c << 6 | (uint8_t(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// OSTA compressed Unicode: 8 bits a character when each fits, else 16 (with surrogates).
std::string cs0(const std::string& utf8) {
    std::vector<uint32_t> chars = utf8_chars(utf8);
    bool wide = std::any_of(chars.begin(), chars.end(), [](uint32_t c) { return c > 0xFF; });
    std::string out(1, char(wide ? 16 : 8));
    for (uint32_t c : chars) {
        if (!wide) {
            out += char(c);
            continue;
        }
        auto unit = [&](uint32_t u) {
            out += char(u >> 8);
            out += char(u & 0xFF);
        };
        // U+1F600 leaves 0xF600 after the subtraction, which becomes the units D83D and DE00, high
        // byte first.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// The field's last byte holds the number of bytes used, compression byte included, so the text is
// cut to `field - 1`. "UDF Test" in a field of 32 stores 9 there.
void put_dstring(uint8_t* p, size_t field, const std::string& utf8) {
    std::string s = cs0(utf8);
    s.resize(std::min(s.size(), field - 1));
    std::memcpy(p, s.data(), s.size());
    p[field - 1] = uint8_t(s.size());
}

void put_charspec(uint8_t* p) {
    std::memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

// A fixed time keeps the image the same from run to run for the same options.
void put_time(uint8_t* p) {
    put_u16(p, uint16_t(1 << 12 | (60 & 0xFFF))); // local time, one hour east of UTC
    put_u16(p + 2, 2024);
    p[4] = 5;
    p[5] = 17;
    p[6] = 13;
    p[7] = 45;
    p[8] = 30;
    p[9] = 12;
}

void put_long_ad(uint8_t* p, uint32_t length, uint32_t block, uint16_t part) {
    put_u32(p, length);
    put_u32(p + 4, block);
    put_u16(p + 8, part);
}

// One file, folder or link of the tree. Nodes refer to one another by index rather than by
// pointer, because the vector that holds them grows while the tree is made.
struct Node {
    std::string name, path;
    UdfItem item;
    bool dir = false;
    uint32_t parent = 0;
    std::vector<uint32_t> children;
    uint32_t target = UINT32_MAX; // a hard link: the node it names
    uint32_t links = 1;
    uint32_t entry = 0; // its file entry's block in the metadata partition
};

// Serves for one build: the block counters, the stores and the result are not reset. It keeps a
// reference to the options, which must outlive it.
class Builder {
  public:
    explicit Builder(const UdfImageOptions& o) : o_(o) {
        rev_ = o.revision                     ? o.revision
               : o.kind == UdfKind::physical  ? 0x0102
               : o.kind == UdfKind::virtual20 ? 0x0201
               : o.kind == UdfKind::metadata  ? 0x0250
                                              : 0x0150;
        // Revisions from 2.00 on use descriptor version 3, which also selects NSR03 over NSR02.
        version_ = rev_ >= 0x0200 ? 3 : 2;
        // The partition reference written into addresses of entries and folders: 1 when a virtual
        // or metadata partition is mapped over the physical one, otherwise 0.
        mp_ = o.kind == UdfKind::virtual15 || o.kind == UdfKind::virtual20 ||
                      o.kind == UdfKind::metadata
                  ? 1
                  : 0;
        // Block 0 is kept for the metadata file's entry and blocks 1 to 128 for its contents, so
        // file data starts at block 129.
        if (o.kind == UdfKind::metadata) next_phys_ = 1 + META_BLOCKS;
    }

    UdfImage build();

  private:
    uint32_t find(const std::string& path) {
        for (uint32_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].path == path) return i;
        return UINT32_MAX;
    }
    // Returns the node already there for a known path, leaving its `dir` as it was. Otherwise the
    // missing parents are made first: "a/b/c.txt" asks for "a/b", then "a", then "". The recursion
    // ends there because build() has put the root in place beforehand.
    uint32_t add(const std::string& path, bool dir) {
        uint32_t at = find(path);
        if (at != UINT32_MAX) return at;
        size_t slash = path.rfind('/');
        std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
        uint32_t parent = add(parent_path, true);
        Node n;
        n.path = path;
        n.name = slash == std::string::npos ? path : path.substr(slash + 1);
        n.dir = dir;
        n.parent = parent;
        nodes_.push_back(n);
        uint32_t index = uint32_t(nodes_.size() - 1);
        nodes_[parent].children.push_back(index);
        return index;
    }
    // A block of the partition that holds the file entries and folders.
    uint32_t alloc_meta() {
        // With a single partition, entries and file data draw on the same counter. Otherwise the
        // result is an index into `meta_`; the virtual kinds also take a physical block for it, so
        // `vat_` and `meta_` stay equally long.
        if (mp_ == 0) return next_phys_++;
        if (o_.kind == UdfKind::metadata && meta_.size() >= META_BLOCKS)
            throw std::runtime_error("udf_image: the metadata partition is full");
        meta_.emplace_back(SECTOR, '\0');
        if (o_.kind != UdfKind::metadata) vat_.push_back(next_phys_++);
        return uint32_t(meta_.size() - 1);
    }
    std::string& meta_block(uint32_t block) { return mp_ == 0 ? phys(block) : meta_[block]; }
    // A block comes into being, zeroed, when first asked for. References stay valid as others are
    // added, since a map does not move its elements; write_entry relies on this when it allocates
    // while holding its sector.
    std::string& phys(uint32_t block) {
        std::string& s = phys_[block];
        if (s.empty()) s.assign(SECTOR, '\0');
        return s;
    }
    uint8_t* at(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
    // Turns a block of the partition that holds the entries into a sector of the image. The
    // metadata partition begins at physical block 1, so its block 0 is sector 321; a virtual block
    // goes through the allocation table first.
    uint32_t meta_sector(uint32_t block) const {
        if (mp_ == 0) return phys_sector(block);
        if (o_.kind == UdfKind::metadata) return phys_sector(1 + block);
        return phys_sector(vat_[block]);
    }
    uint32_t phys_sector(uint32_t block) const {
        // The first packet is recorded in the spare area: block 5 is at sector 293 rather than
        // 325, while block 32 is at 352 as usual.
        if (o_.kind == UdfKind::sparable && block < PACKET) return SPARE_AREA + block;
        return PARTITION_START + block;
    }

    void write_entry(Node& n);
    void write_dir(Node& n);
    // A file entry at block `block` of partition `part` holding `ads` (or embedded data).
    void file_entry(std::string& sector, uint32_t block, bool extended, uint8_t type, uint64_t size,
                    uint8_t ad_type, const std::string& ads, uint32_t links, uint16_t strategy = 4);
    void write_descriptors(std::string& image, uint32_t length);

    const UdfImageOptions& o_;
    uint16_t rev_;
    uint16_t version_;
    uint16_t mp_;
    // The next free block of the physical partition; its final value is the partition's length,
    // apart from the sparable kind's minimum.
    uint32_t next_phys_ = 0;
    std::vector<Node> nodes_;
    std::map<uint32_t, std::string> phys_;
    std::deque<std::string> meta_; // blocks stay where they are while more are added
    // Indexed by virtual block, giving the physical block that holds it.
    std::vector<uint32_t> vat_;
    uint32_t fsd_ = 0;
    UdfImage out_;
};

// Clears the sector and writes a complete entry: fixed fields, then `ads` straight after them,
// then the tag, which must come last because it seals the rest. The two layouts differ in where
// the trailing fields and `ads` begin, 176 for a plain entry and 216 for an extended one.
void Builder::file_entry(std::string& sector, uint32_t block, bool extended, uint8_t type,
                         uint64_t size, uint8_t ad_type, const std::string& ads, uint32_t links,
                         uint16_t strategy) {
    uint8_t* d = at(sector);
    std::memset(d, 0, SECTOR);
    put_u16(d + 20, strategy);
    put_u16(d + 24, 1);
    d[27] = type;
    // The kind of allocation: 0 short, 1 long, 2 extended descriptors, 3 the data itself in their
    // place.
    put_u16(d + 34, ad_type);
    put_u32(d + 36, 0xFFFFFFFF);
    put_u32(d + 40, 0xFFFFFFFF);
    put_u32(d + 44, 0x14A5);
    put_u16(d + 48, uint16_t(links));
    put_u64(d + 56, size);
    size_t base = extended ? 216 : 176;
    put_u64(d + 64, extended ? size : (size + SECTOR - 1) / SECTOR);
    put_time(d + 72);
    put_time(d + 84);
    put_regid(d + (extended ? 168 : 128), "*dravik test");
    put_u32(d + (extended ? 212 : 172), uint32_t(ads.size()));
    // This bounds embedded data and descriptor lists alike: 1872 bytes in a plain entry, 1832 in
    // an extended one.
    if (base + ads.size() > SECTOR) throw std::runtime_error("udf_image: entry too large");
    std::memcpy(d + base, ads.data(), ads.size());
    tag(d, extended ? 266 : 261, version_, block, base + ads.size());
}

void Builder::write_entry(Node& n) {
    const UdfItem& it = n.item;
    std::string& sector = meta_block(n.entry);
    if (n.dir) {
        return; // written with its identifiers
    }
    if (it.type == UdfItem::symlink) {
        // The target is one path component: type 5, its length in a single byte, two zero bytes
        // and the text. The explicit 4 is needed because the literal contains zeros. The text is
        // copied as given, without cs0, and can have at most 255 bytes.
        std::string path = std::string("\x05\0\0\0", 4);
        path[1] = char(it.data.size());
        path += it.data;
        return file_entry(sector, n.entry, it.extended, 12, path.size(), 3, path, 1);
    }
    if (it.type == UdfItem::fifo) return file_entry(sector, n.entry, it.extended, 9, 0, 0, "", 1);
    const std::string& data = it.data;
    uint32_t blocks = uint32_t((data.size() + SECTOR - 1) / SECTOR);
    auto long_ad = [](uint32_t length, uint32_t block, uint16_t part, uint32_t type = 0) {
        std::string a(16, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(a.data());
        // The type sits in the top two bits: 0 recorded, 1 allocated but not recorded, 2 neither,
        // 3 a further extent of descriptors. A sector's length with type 3 is 0xC0000800.
        put_long_ad(p, length | type << 30, block, part);
        return a;
    };
    // The file's data in blocks of the physical partition, side by side.
    auto place_phys = [&]() {
        // Empty data takes no block, and the number returned then belongs to whatever is allocated
        // next; callers therefore write no descriptor for an empty file.
        uint32_t first = next_phys_;
        for (uint32_t b = 0; b < blocks; ++b) {
            std::string& s = phys(next_phys_++);
            std::memcpy(s.data(), data.data() + size_t(b) * SECTOR,
                        std::min<size_t>(SECTOR, data.size() - size_t(b) * SECTOR));
        }
        return first;
    };
    std::string ads;
    uint8_t ad_type = 0;
    uint64_t size = data.size();
    switch (it.form) {
    case UdfForm::embedded:
        ad_type = 3;
        ads = data;
        break;
    case UdfForm::short_ad: {
        uint32_t first;
        // A short descriptor has no partition field, so its extent lies in the same partition as
        // the entry. When that is the mapped one, the data must go there too. Nothing else
        // allocates during the loop, so the blocks are consecutive and one extent covers them.
        if (mp_ == 0) {
            first = place_phys();
        } else {
            first = 0;
            for (uint32_t b = 0; b < blocks; ++b) {
                uint32_t block = alloc_meta();
                if (b == 0) first = block;
                std::memcpy(meta_block(block).data(), data.data() + size_t(b) * SECTOR,
                            std::min<size_t>(SECTOR, data.size() - size_t(b) * SECTOR));
            }
        }
        if (!data.empty()) {
            ads.assign(8, '\0');
            put_u32(reinterpret_cast<uint8_t*>(ads.data()), uint32_t(data.size()));
            put_u32(reinterpret_cast<uint8_t*>(ads.data()) + 4, first);
        }
        break;
    }
    case UdfForm::extended_ad: {
        ad_type = 2;
        uint32_t first = place_phys();
        if (!data.empty()) {
            ads.assign(20, '\0');
            uint8_t* p = reinterpret_cast<uint8_t*>(ads.data());
            // The extent, recorded and information lengths are equal, as nothing is compressed.
            // Block and partition follow, the data being in partition 0.
            put_u32(p, uint32_t(data.size()));
            put_u32(p + 4, uint32_t(data.size()));
            put_u32(p + 8, uint32_t(data.size()));
            put_u32(p + 12, first);
            put_u16(p + 16, 0);
        }
        break;
    }
    case UdfForm::long_ad:
    case UdfForm::sparse: {
        ad_type = 1;
        uint32_t first = place_phys();
        if (!data.empty()) ads = long_ad(uint32_t(data.size()), first, 0);
        if (it.form == UdfForm::sparse) {
            // Whole blocks recorded, then unrecorded extents: allocated, then not allocated.
            uint64_t have = uint64_t(blocks) * SECTOR;
            // More extents follow, so the first is widened to whole blocks: 3000 bytes of data
            // become an extent of 4096. With a sparse size of 10000, an unrecorded extent of 5904
            // comes after it.
            if (!data.empty()) ads = long_ad(uint32_t(have), first, 0);
            size = it.sparse_size;
            // Type 2 appears when the hole needs more than one extent. A 2 GiB file without data
            // gets MAX_EXTENT as type 1, MAX_EXTENT as type 2, and the last 4096 bytes as type 2.
            uint32_t type = 1;
            while (have < size) {
                uint32_t length = uint32_t(std::min<uint64_t>(MAX_EXTENT, size - have));
                ads += long_ad(length, 0, 0, type);
                type = 2;
                have += length;
            }
        }
        break;
    }
    case UdfForm::chain: {
        // One block in the entry, one in each of two allocation extents after it.
        ad_type = 1;
        // The entry and both allocation extents must each describe at least one block of data.
        if (blocks < 3) throw std::runtime_error("udf_image: a chain needs three blocks");
        uint32_t first = place_phys();
        auto piece = [&](uint32_t b) {
            // The last piece has what remains: 7000 bytes make four blocks, three full and one of
            // 856.
            uint32_t length = b + 1 < blocks ? SECTOR : uint32_t(data.size() - size_t(b) * SECTOR);
            return long_ad(length, first + b, 0);
        };
        uint32_t aed1 = alloc_meta(), aed2 = alloc_meta();
        // With four blocks, the entry lists block 0, the first extent block 1, and the second
        // blocks 2 and 3. The linking descriptors name partition `mp_`, where the extents were
        // allocated, while the data pieces name partition 0.
        ads = piece(0) + long_ad(SECTOR, aed1, mp_, 3);
        std::string rest;
        for (uint32_t b = 2; b < blocks; ++b) rest += piece(b);
        std::string contents[2] = {piece(1) + long_ad(SECTOR, aed2, mp_, 3), rest};
        uint32_t where[2] = {aed1, aed2};
        for (int k = 0; k < 2; ++k) {
            uint8_t* d = at(meta_block(where[k]));
            // The descriptors start at byte 24, after the tag, an unused previous-extent field and
            // this length.
            put_u32(d + 20, uint32_t(contents[k].size()));
            std::memcpy(d + 24, contents[k].data(), contents[k].size());
            tag(d, 258, version_, where[k], 24 + contents[k].size());
            out_.chain[n.path].push_back(where[k]);
        }
        break;
    }
    }
    if (!it.indirect)
        return file_entry(sector, n.entry, it.extended, 5, size, ad_type, ads, n.links);
    // The older entry where the identifier points, the indirect entry after it, then this one.
    file_entry(sector, n.entry, false, 5, 3, 3, "old", n.links, 4096);
    uint8_t* ie = at(meta_block(n.entry + 1));
    put_u16(ie + 20, 4096);
    put_long_ad(ie + 36, SECTOR, n.entry + 2, mp_);
    tag(ie, 259, version_, n.entry + 1, 52);
    file_entry(meta_block(n.entry + 2), n.entry + 2, it.extended, 5, size, ad_type, ads, n.links,
               4096);
}

// Needs the entry blocks of the parent, the children and the link targets to be known already. The
// identifiers are first assembled in one string, then tagged once their blocks are allocated, and
// at last copied into those blocks.
void Builder::write_dir(Node& n) {
    // The identifiers: the parent's first, then one for each entry.
    std::string fids;
    auto fid = [&](uint8_t chars, const std::string& name, uint32_t entry) {
        std::string f(38, '\0');
        f[18] = char(chars);
        f[19] = char(name.size());
        put_long_ad(reinterpret_cast<uint8_t*>(f.data()) + 20, SECTOR, entry, mp_);
        f += name;
        // Identifiers are padded to a multiple of four. "ab.txt" is 7 bytes with its compression
        // byte, so 38 + 7 = 45 becomes 48.
        f.resize((f.size() + 3) & ~size_t(3), '\0');
        fids += f;
    };
    // 0x0A marks a folder (2) that is the parent (8). The root's `parent` is 0, so it names
    // itself.
    fid(0x0A, "", nodes_[n.parent].entry);
    for (uint32_t c : n.children) {
        const Node& child = nodes_[c];
        // A hard link has no entry of its own; its identifier carries the address of the file it
        // names.
        uint32_t entry = child.target != UINT32_MAX ? nodes_[child.target].entry : child.entry;
        fid(uint8_t((child.dir ? 2 : 0) | child.item.characteristics),
            child.item.raw_name.empty() ? cs0(child.name) : child.item.raw_name, entry);
    }
    // The identifiers' bytes in one extent, or in two: the first `head` bytes after the rest.
    size_t head = n.item.split ? 40 : fids.size();
    // The rest is allocated before the head, which places the extent listed second at the lower
    // blocks.
    uint32_t rest_blocks = uint32_t((fids.size() - head + SECTOR - 1) / SECTOR);
    uint32_t rest = 0;
    for (uint32_t b = 0; b < rest_blocks; ++b) {
        uint32_t block = alloc_meta();
        if (b == 0) rest = block;
    }
    uint32_t head_blocks = uint32_t((head + SECTOR - 1) / SECTOR);
    uint32_t first = 0;
    for (uint32_t b = 0; b < head_blocks; ++b) {
        uint32_t block = alloc_meta();
        if (b == 0) first = block;
    }
    // Positions from `head` on are counted from the start of the second extent. In a split folder,
    // byte 2100 is 2060 bytes into it, so it lies in block `rest + 1` at offset 12. An identifier
    // may run across a block boundary.
    auto block_of = [&](size_t pos) {
        return pos < head ? first + uint32_t(pos / SECTOR) : rest + uint32_t((pos - head) / SECTOR);
    };
    // Each identifier's tag names the block it starts in.
    for (size_t pos = 0; pos < fids.size();) {
        uint8_t* f = reinterpret_cast<uint8_t*>(fids.data()) + pos;
        size_t length = (38 + get_u16(f + 36) + f[19] + 3) & ~size_t(3);
        tag(f, 257, version_, block_of(pos), length);
        pos += length;
    }
    for (size_t pos = 0; pos < fids.size(); ++pos)
        meta_block(block_of(pos))[pos < head ? pos % SECTOR : (pos - head) % SECTOR] = fids[pos];
    out_.dir_data[n.path] = first; // resolved to a sector at the end
    std::string ad(8, '\0');
    put_u32(reinterpret_cast<uint8_t*>(ad.data()), uint32_t(head));
    put_u32(reinterpret_cast<uint8_t*>(ad.data()) + 4, first);
    if (head < fids.size()) {
        std::string second(8, '\0');
        put_u32(reinterpret_cast<uint8_t*>(second.data()), uint32_t(fids.size() - head));
        put_u32(reinterpret_cast<uint8_t*>(second.data()) + 4, rest);
        ad += second;
    }
    // The folder's own name counts once, and the parent identifier in each subfolder adds another
    // link.
    uint32_t subdirs = 0;
    for (uint32_t c : n.children) subdirs += nodes_[c].dir;
    file_entry(meta_block(n.entry), n.entry, n.item.extended, 4, fids.size(), 0, ad, 1 + subdirs);
}

// Run this after the blocks are placed and the metadata mirror's sector is known, because the
// partition map records it.
void Builder::write_descriptors(std::string& image, uint32_t length) {
    auto sector = [&](uint32_t lba) {
        return reinterpret_cast<uint8_t*>(image.data()) + size_t(lba) * SECTOR;
    };
    const char* ids[3] = {"BEA01", version_ == 3 ? "NSR03" : "NSR02", "TEA01"};
    for (int i = 0; i < 3; ++i) {
        uint8_t* d = sector(16 + i);
        std::memcpy(d + 1, ids[i], 5);
        d[6] = 1;
    }
    // The main and reserve sequences hold the same descriptors, but their tags differ, as each
    // names its own sector.
    for (uint32_t base : {32u, 48u}) {
        uint8_t* pvd = sector(base);
        put_u32(pvd + 16, 0);
        put_dstring(pvd + 24, 32, o_.label);
        put_u16(pvd + 56, 1);
        put_u16(pvd + 58, 1);
        put_u16(pvd + 60, 2);
        put_u16(pvd + 62, 3);
        put_u32(pvd + 64, 1);
        put_u32(pvd + 68, 1);
        put_dstring(pvd + 72, 128, "0123456789ABCDEF" + o_.label);
        put_charspec(pvd + 200);
        put_charspec(pvd + 264);
        put_time(pvd + 376);
        put_regid(pvd + 388, "*dravik test");
        tag(pvd, 1, version_, base, 512);

        uint8_t* pd = sector(base + 1);
        put_u32(pd + 16, 1);
        put_u16(pd + 20, 1);
        put_u16(pd + 22, 0);
        put_regid(pd + 24, version_ == 3 ? "+NSR03" : "+NSR02");
        bool write_once = o_.kind == UdfKind::virtual15 || o_.kind == UdfKind::virtual20;
        // The access type: 2 write-once, 4 overwritable, 1 read-only.
        put_u32(pd + 184, write_once ? 2 : o_.kind == UdfKind::sparable ? 4 : 1);
        put_u32(pd + 188, PARTITION_START);
        put_u32(pd + 192, length);
        put_regid(pd + 196, "*dravik test");
        tag(pd, 5, version_, base + 1, 512);

        uint8_t* lvd = sector(base + 2);
        put_u32(lvd + 16, 2);
        put_charspec(lvd + 20);
        put_dstring(lvd + 84, 128, o_.label);
        put_u32(lvd + 212, SECTOR);
        put_regid(lvd + 216, "*OSTA UDF Compliant", rev_);
        put_long_ad(lvd + 248, SECTOR, fsd_, mp_);
        put_regid(lvd + 272, "*dravik test");
        uint8_t* m = lvd + 440;
        m[0] = 1;
        m[1] = 6;
        put_u16(m + 2, 1);
        put_u16(m + 4, 0);
        uint32_t table = 6, count = 1;
        if (o_.kind != UdfKind::physical) {
            // The sparable map replaces the plain one, so there is still a single partition,
            // number 0. The other kinds add theirs behind it as partition 1, which is the number
            // `mp_` holds; the table is then 6 + 64 = 70 bytes.
            uint8_t* m2 = o_.kind == UdfKind::sparable ? m : m + 6;
            std::memset(m2, 0, 64);
            m2[0] = 2;
            m2[1] = 64;
            put_u16(m2 + 36, 1);
            put_u16(m2 + 38, 0);
            if (o_.kind == UdfKind::sparable) {
                put_regid(m2 + 4, "*UDF Sparable Partition", rev_);
                put_u16(m2 + 40, PACKET);
                m2[42] = 1;
                // A header of 56 bytes and two entries of 8, matching the length under which the
                // table is sealed below.
                put_u32(m2 + 44, 56 + 8 * 2);
                put_u32(m2 + 48, SPARING_TABLE);
                table = 64;
            } else if (o_.kind == UdfKind::metadata) {
                put_regid(m2 + 4, "*UDF Metadata Partition", rev_);
                put_u32(m2 + 40, 0);
                // The map wants a block of the partition, whereas `mirror_entry` is a sector.
                put_u32(m2 + 44, out_.mirror_entry - PARTITION_START);
                put_u32(m2 + 48, 0xFFFFFFFF);
                put_u32(m2 + 52, PACKET);
                put_u16(m2 + 56, 1);
                m2[58] = 1;
                table = 70;
                count = 2;
            } else {
                put_regid(m2 + 4, "*UDF Virtual Partition",
                          o_.kind == UdfKind::virtual15 ? 0x0150 : rev_);
                table = 70;
                count = 2;
            }
        }
        put_u32(lvd + 264, table);
        put_u32(lvd + 268, count);
        tag(lvd, 6, version_, base + 2, 440 + table);
        tag(sector(base + 3), 8, version_, base + 3, 512);
    }
    // Each sequence is given as a length in bytes and a first sector: 16 sectors from 32, then 16
    // from 48.
    uint8_t* avdp = sector(256);
    put_u32(avdp + 16, 16 * SECTOR);
    put_u32(avdp + 20, 32);
    put_u32(avdp + 24, 16 * SECTOR);
    put_u32(avdp + 28, 48);
    tag(avdp, 2, version_, 256, 512);
    uint32_t last = uint32_t(image.size() / SECTOR - 1);
    // True when the image has a sector beyond the partition; without this test the anchor would
    // overwrite the allocation table's entry on an incremental disc. The copy needs a new tag
    // because its location differs.
    if (last >= PARTITION_START + length) {
        std::memcpy(sector(last), avdp, 512);
        tag(sector(last), 2, version_, last, 512);
    }
    if (o_.kind == UdfKind::sparable) {
        uint8_t* st = sector(SPARING_TABLE);
        put_regid(st + 16, "*UDF Sparing Table", rev_);
        put_u16(st + 48, 2);
        put_u32(st + 52, 1);
        // The packet's original place is a block of the partition, but its replacement is a
        // sector.
        put_u32(st + 56, 0);
        put_u32(st + 60, SPARE_AREA);
        put_u32(st + 64, 0xFFFFFFF0);
        put_u32(st + 68, SPARE_AREA + PACKET);
        tag(st, 0, version_, SPARING_TABLE, 56 + 16);
        out_.table = SPARING_TABLE;
        out_.spared_from = PARTITION_START;
        out_.spared_to = SPARE_AREA;
    }
}

UdfImage Builder::build() {
    // The root must be node 0: parents default to that index, and the search for missing folders
    // ends at its empty path.
    nodes_.push_back(Node{});
    nodes_[0].dir = true;
    for (const UdfItem& it : o_.items) {
        uint32_t n = add(it.path, it.type == UdfItem::dir);
        // An item may name a folder already made for an earlier path, which then gets its options.
        // If a path comes twice, the later item replaces the earlier.
        nodes_[n].item = it;
    }
    // Links are resolved once the tree is complete, so a link may be listed before its file.
    for (Node& n : nodes_)
        if (n.item.type == UdfItem::hard_link) {
            n.target = find(n.item.data);
            if (n.target == UINT32_MAX)
                throw std::runtime_error("udf_image: no file " + n.item.data);
            ++nodes_[n.target].links;
        }
    fsd_ = alloc_meta();
    // Entries folder by folder, each folder's identifiers after its entry, files' data after.
    std::vector<uint32_t> order{0};
    // The list grows as it is walked, which gives breadth-first order and calls for an index
    // instead of an iterator.
    for (size_t i = 0; i < order.size(); ++i)
        for (uint32_t c : nodes_[order[i]].children) order.push_back(c);
    for (uint32_t i : order) {
        if (nodes_[i].target != UINT32_MAX) continue;
        // Consecutive calls give consecutive block numbers, which write_entry counts on for
        // indirect entries.
        nodes_[i].entry = alloc_meta();
        if (nodes_[i].item.indirect)
            for (int k = 0; k < 3; ++k) alloc_meta(); // the indirect entry, the later one, a blank
    }
    for (uint32_t i : order)
        if (nodes_[i].dir) write_dir(nodes_[i]);
    for (uint32_t i : order)
        if (!nodes_[i].dir && nodes_[i].target == UINT32_MAX) write_entry(nodes_[i]);

    // The file set descriptor.
    uint8_t* f = at(meta_block(fsd_));
    put_time(f + 16);
    put_u16(f + 28, 3);
    put_u16(f + 30, 3);
    put_u32(f + 32, 1);
    put_u32(f + 36, 1);
    put_charspec(f + 48);
    put_dstring(f + 112, 128, o_.label);
    put_charspec(f + 240);
    put_dstring(f + 304, 32, o_.label);
    put_long_ad(f + 400, SECTOR, nodes_[0].entry, mp_);
    put_regid(f + 416, "*OSTA UDF Compliant", rev_);
    tag(f, 256, version_, fsd_, 512);

    if (o_.kind == UdfKind::metadata) {
        // The metadata file at block 0, its mirror and the mirror's copy of the blocks at the end.
        uint32_t mirror = next_phys_;
        next_phys_ += 1 + META_BLOCKS;
        for (int copy = 0; copy < 2; ++copy) {
            uint32_t entry = copy ? mirror : 0, area = copy ? mirror + 1 : 1;
            std::string ad(8, '\0');
            put_u32(reinterpret_cast<uint8_t*>(ad.data()), META_BLOCKS * SECTOR);
            put_u32(reinterpret_cast<uint8_t*>(ad.data()) + 4, area);
            file_entry(phys(entry), entry, true, copy ? 251 : 250, META_BLOCKS * SECTOR, 0, ad, 1);
            // Both copies are taken here, so a later change to `meta_` would not reach the image.
            // Unused blocks of the area stay zero.
            for (uint32_t b = 0; b < meta_.size(); ++b) phys(area + b) = meta_[b];
        }
        out_.meta_entry = phys_sector(0);
        out_.mirror_entry = phys_sector(mirror);
    }
    if (o_.kind == UdfKind::virtual15 || o_.kind == UdfKind::virtual20) {
        // The virtual blocks are final now and go to the physical blocks chosen when they were
        // allocated.
        for (uint32_t v = 0; v < meta_.size(); ++v) phys(vat_[v]) = meta_[v];
        std::string table;
        // The 2.01 table has a 152-byte header before its entries; the 1.50 table has none and
        // ends with an identifier and a previous-table address instead. 0xFFFFFFFF there means no
        // previous table.
        if (o_.kind == UdfKind::virtual20) {
            table.assign(152, '\0');
            uint8_t* h = reinterpret_cast<uint8_t*>(table.data());
            put_u16(h, 152);
            put_dstring(h + 4, 128, o_.label);
            put_u32(h + 132, 0xFFFFFFFF);
            put_u16(h + 144, rev_);
            put_u16(h + 146, rev_);
            put_u16(h + 148, rev_);
        }
        for (uint32_t p : vat_) {
            char e[4];
            put_u32(reinterpret_cast<uint8_t*>(e), p);
            table.append(e, 4);
        }
        if (o_.kind == UdfKind::virtual15) {
            std::string id(32, '\0');
            put_regid(reinterpret_cast<uint8_t*>(id.data()), "*UDF Virtual Alloc Tbl", 0x0150);
            table += id + std::string("\xFF\xFF\xFF\xFF", 4);
        }
        uint32_t data = next_phys_++;
        // The table has to fit in this one block, which leaves room for 474 entries after the
        // header, or 503 before the 36-byte trailer.
        phys(data).replace(0, table.size(), table);
        // Allocated last of all, so that the entry falls in the image's final sector, where
        // readers look for it on such a disc.
        uint32_t entry = next_phys_++;
        std::string ad(8, '\0');
        put_u32(reinterpret_cast<uint8_t*>(ad.data()), uint32_t(table.size()));
        put_u32(reinterpret_cast<uint8_t*>(ad.data()) + 4, data);
        file_entry(phys(entry), entry, false, o_.kind == UdfKind::virtual20 ? 248 : 0, table.size(),
                   0, ad, 1);
        out_.table = phys_sector(entry);
    }
    uint32_t length = next_phys_;
    // Two packets at least, so that the first packet's original place, filled below, lies inside
    // the image.
    if (o_.kind == UdfKind::sparable) length = std::max(length, 2 * PACKET);
    // A disc written incrementally ends at its allocation table; any other has a second anchor
    // in a sector of its own after the partition.
    bool incremental = o_.kind == UdfKind::virtual15 || o_.kind == UdfKind::virtual20;
    std::string image(size_t(PARTITION_START + length + (incremental ? 0 : 1)) * SECTOR, '\0');
    for (auto& [block, bytes] : phys_)
        image.replace(size_t(phys_sector(block)) * SECTOR, SECTOR, bytes);
    if (o_.kind == UdfKind::sparable) // the packet's first place: what a failed write left
        std::fill(image.begin() + PARTITION_START * SECTOR,
                  image.begin() + (PARTITION_START + PACKET) * SECTOR, '\xEE');
    write_descriptors(image, length);
    // Hard links are left out of the result; their file's path has the entry.
    for (const Node& n : nodes_) {
        if (n.target != UINT32_MAX) continue;
        out_.entry[n.path] = meta_sector(n.entry);
        out_.entry_block[n.path] = n.entry;
    }
    for (auto& [path, block] : out_.dir_data) block = meta_sector(block);
    for (auto& [path, list] : out_.chain)
        for (uint32_t& block : list) block = meta_sector(block);
    out_.file_set = meta_sector(fsd_);
    out_.bytes = std::move(image);
    return out_;
}

} // namespace

UdfImage udf_image(const UdfImageOptions& options) {
    return Builder(options).build();
}

// The tag's own CRC length decides how many bytes are covered, so an edit to that field changes
// the range. Identifier and location are left as they are.
void udf_reseal(std::string& image, uint32_t sector, size_t offset) {
    seal_tag(reinterpret_cast<uint8_t*>(image.data()) + size_t(sector) * SECTOR + offset);
}
