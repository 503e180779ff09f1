// How the volume is read: the recognition sequence, the anchor, the descriptor sequence (its
// reserve copy when the main one gives no logical volume), the tables the partition maps need
// (sparing table, the allocation table searched back from the last sector, the metadata file or
// its mirror), the file set; then every file entry, allocation extent and folder in one sweep
// that always reads the lowest sector queued, neighbours in one read. Each descriptor's tag is
// checked as Linux checks it (checksum, version, CRC over the length the tag gives, location);
// file identifiers have their checksum and CRC checked but not their location, at which Linux
// does not look either. Entries are listed as Linux lists them: neither deleted nor hidden ones,
// names translated as its driver translates them.
#include "tester/udf_reader.h"

#include "platform/codepage.h"
#include "platform/le.h"
#include "tester/names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <queue>
#include <set>
#include <string_view>

namespace {

constexpr size_t SECTOR = CD_SECTOR_SIZE;

// The volume recognition sequence.
constexpr uint32_t FIRST_VRS = 16;
constexpr uint32_t MAX_VRS = 64;
constexpr uint32_t ANCHOR = 256;

// Descriptor tags.
constexpr uint16_t TAG_PRIMARY = 1, TAG_ANCHOR = 2, TAG_POINTER = 3, TAG_PARTITION = 5,
                   TAG_LOGICAL = 6, TAG_TERMINATOR = 8, TAG_FILE_SET = 256, TAG_FID = 257,
                   TAG_AED = 258, TAG_INDIRECT = 259, TAG_FE = 261, TAG_EFE = 266, TAG_SPARING = 0;
constexpr size_t TAG_SIZE = 16;
constexpr size_t TAG_IDENT = 0, TAG_VERSION = 2, TAG_CHECKSUM = 4, TAG_CRC = 8, TAG_CRC_LENGTH = 10,
                 TAG_LOCATION = 12;

// Anchor: the main and reserve sequences (extent_ad: length, location).
constexpr size_t AVDP_MAIN = 16, AVDP_RESERVE = 24;
constexpr size_t VDP_NEXT = 20; // a volume descriptor pointer: the sequence's next extent
constexpr uint32_t MAX_VDS_SECTORS = 64;

// Primary volume descriptor.
constexpr size_t PVD_NUMBER = 16, PVD_RECORDED = 376, PVD_IMPLEMENTATION = 388;
// Partition descriptor.
constexpr size_t PD_PARTITION = 22, PD_START = 188, PD_LENGTH = 192;
// Logical volume descriptor.
constexpr size_t LVD_NUMBER = 16, LVD_IDENT = 84, LVD_IDENT_SIZE = 128, LVD_BLOCK_SIZE = 212,
                 LVD_DOMAIN = 216, LVD_FILE_SET = 248, LVD_MAP_TABLE = 264, LVD_MAP_COUNT = 268,
                 LVD_MAPS = 440;
// regid: flags, 23 bytes of identifier, 8 of suffix (a domain's revision first).
constexpr size_t REGID_IDENT = 1, REGID_IDENT_SIZE = 23, REGID_SUFFIX = 24;
// Partition maps.
constexpr size_t MAP_TYPE = 0, MAP_LENGTH = 1, MAP1_PARTITION = 4, MAP2_IDENT = 4,
                 MAP2_PARTITION = 38, SPAR_PACKET = 40, SPAR_COUNT = 42, SPAR_SIZE = 44,
                 SPAR_LOCATIONS = 48, META_FILE = 40, META_MIRROR = 44;
// Sparing table.
constexpr size_t ST_IDENT = 16, ST_LENGTH = 48, ST_ENTRIES = 56;
constexpr uint32_t MAX_SPARING_SECTORS = 32;
// File set descriptor.
constexpr size_t FSD_ROOT = 400, FSD_DOMAIN = 416;
// long_ad: length, block, partition reference.
constexpr size_t LAD_BLOCK = 4, LAD_PART = 8;
// ICB tag inside a file entry.
constexpr size_t ICB_STRATEGY = 16 + 4, ICB_FILE_TYPE = 16 + 11, ICB_FLAGS = 16 + 18;
// File entry and extended file entry.
constexpr size_t FE_SIZE = 56, FE_EA_LENGTH = 168, FE_AD_LENGTH = 172, FE_EA = 176;
constexpr size_t EFE_EA_LENGTH = 208, EFE_AD_LENGTH = 212, EFE_EA = 216;
// Allocation extent descriptor.
constexpr size_t AED_LENGTH = 20, AED_ADS = 24;
// File identifier descriptor.
constexpr size_t FID_CHARS = 18, FID_NAME_LENGTH = 19, FID_ICB = 20, FID_IU_LENGTH = 36,
                 FID_IU = 38;
constexpr uint8_t FID_HIDDEN = 1, FID_DELETED = 4, FID_PARENT = 8;

constexpr uint8_t FT_UNSPECIFIED = 0, FT_DIR = 4, FT_FILE = 5, FT_BLOCK = 6, FT_CHAR = 7,
                  FT_FIFO = 9, FT_SOCKET = 10, FT_LINK = 12, FT_STREAMS = 13, FT_VAT = 248,
                  FT_REALTIME = 249, FT_META = 250, FT_META_MIRROR = 251, FT_META_BITMAP = 252;

constexpr uint8_t AD_SHORT = 0, AD_LONG = 1, AD_EXTENDED = 2, AD_EMBEDDED = 3;
constexpr uint32_t EXT_RECORDED = 0, EXT_NEXT = 3;

constexpr uint32_t MAX_RUN_SECTORS = 64;
constexpr uint64_t MAX_METADATA_BYTES = uint64_t(512) << 20;
constexpr uint32_t MAX_CHAIN = 4096; // allocation extent descriptors of one file
constexpr size_t MAX_ADS = 1 << 20;  // allocation descriptors of one file
constexpr uint32_t VAT_SEARCH = 32;  // sectors searched back from the end for the table
constexpr size_t MAX_WARNINGS = 100;
constexpr size_t NAME_MAX_BYTES = 254; // what the kernel gives a name at most

uint16_t crc_itu(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x8000 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Why the tag at `d` (with `avail` bytes of descriptor at hand) fails, or nullptr: the checks
// Linux makes before it uses a descriptor.
const char* tag_fault(const uint8_t* d, size_t avail, uint16_t ident, uint32_t location) {
    if (avail < TAG_SIZE) return "is cut short";
#ifdef DRAVIK_FUZZING
    // Fuzzed images reach the descriptors' contents without forging sums for each change.
    if (get_u16(d + TAG_IDENT) != ident) return "is not the descriptor expected";
    (void)location;
    return nullptr;
#endif
    uint8_t sum = 0;
    for (size_t i = 0; i < TAG_SIZE; ++i)
        if (i != TAG_CHECKSUM) sum = uint8_t(sum + d[i]);
    if (sum != d[TAG_CHECKSUM]) return "fails its tag checksum";
    if (get_u16(d + TAG_IDENT) != ident) return "is not the descriptor expected";
    uint16_t version = get_u16(d + TAG_VERSION);
    if (version != 2 && version != 3) return "has an unknown descriptor version";
    size_t crc_length = get_u16(d + TAG_CRC_LENGTH);
    if (TAG_SIZE + crc_length <= avail && crc_itu(d + TAG_SIZE, crc_length) != get_u16(d + TAG_CRC))
        return "fails its CRC";
    if (get_u32(d + TAG_LOCATION) != location) return "is not where its tag says";
    return nullptr;
}

size_t utf8_length(uint32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

constexpr uint32_t NO_CHAR = 0x110000; // a unit that is no character

// The characters of an OSTA compressed Unicode string (its compression byte first); false when
// the compression byte is unknown or the length does not fit it.
bool cs0_chars(const uint8_t* p, size_t n, std::vector<uint32_t>& chars) {
    chars.clear();
    if (n == 0) return true;
    size_t unit = p[0] == 8 ? 1 : p[0] == 16 ? 2 : 0;
    if (unit == 0 || (n - 1) % unit) return false;
    for (size_t i = 1; i < n;) {
        uint32_t c = p[i++];
        if (unit == 2) c = c << 8 | p[i++];
        if (c >= 0xD800 && c < 0xE000) {
            // A high surrogate and a low one after it are one character; anything else is none.
            if (c >= 0xDC00 || unit != 2 || i + 2 > n) {
                c = NO_CHAR;
            } else {
                uint32_t low = uint32_t(p[i] << 8 | p[i + 1]);
                i += 2;
                c = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00)
                                                  : NO_CHAR;
            }
        }
        chars.push_back(c);
    }
    return true;
}

// A file name as Linux shows it: a run of characters a name cannot hold (NUL, "/", a unit that is
// no character) is one "_", and such a name, one cut to 254 bytes or one that reads "." or ".."
// gets "#" and the CRC of its recorded bytes in four hex digits before its extension (the last
// "." and up to four characters after it).
bool udf_file_name(const uint8_t* p, size_t n, std::string& out) {
    std::vector<uint32_t> chars;
    out.clear();
    if (n == 0 || !cs0_chars(p, n, chars) || chars.empty()) return false;
    auto bad = [](uint32_t c) { return c == 0 || c == '/' || c >= NO_CHAR; };
    // The extension: a "." within the last five characters, with a character after it.
    size_t ext = SIZE_MAX;
    for (size_t k = 0; k < 5 && k < chars.size(); ++k) {
        size_t i = chars.size() - 1 - k;
        if (chars[i] == '.') {
            if (k) ext = i;
            break;
        }
    }
    bool crc = false;
    // Converts chars [from, to) into at most `room` bytes; a run of bad characters is one "_".
    auto convert = [&](size_t from, size_t to, size_t room, std::string& s,
                       std::vector<size_t>* ends) {
        for (size_t i = from; i < to;) {
            uint32_t c = chars[i];
            if (bad(c)) {
                while (i < to && bad(chars[i])) ++i;
                c = '_';
                crc = true;
            } else {
                ++i;
            }
            if (s.size() + utf8_length(c) > room) {
                crc = true;
                return;
            }
            utf8_append(s, c);
            if (ends) ends->push_back(s.size());
        }
    };
    std::string extension;
    std::vector<size_t> ext_ends;
    constexpr size_t CRC_LENGTH = 5;
    if (ext != SIZE_MAX) {
        extension = ".";
        convert(ext + 1, chars.size(), 31, extension, &ext_ends);
    }
    std::vector<size_t> ends;
    convert(0, ext == SIZE_MAX ? chars.size() : ext, NAME_MAX_BYTES, out, &ends);
    if (out.size() > NAME_MAX_BYTES - extension.size()) crc = true;
    if (out == "." || out == "..") crc = true;
    if (!crc) {
        out += extension;
        return true;
    }
    // The longest start of the name that leaves room for the CRC and the extension.
    size_t keep = 0;
    for (size_t e : ends)
        if (e <= NAME_MAX_BYTES - std::min(NAME_MAX_BYTES, extension.size() + CRC_LENGTH)) keep = e;
    out.resize(keep);
    uint16_t value = crc_itu(p + 1, n - 1);
    static const char hex[] = "0123456789ABCDEF";
    out += '#';
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
    // The extension, as much of it as leaves the CRC room.
    size_t ext_keep = 0;
    for (size_t e : ext_ends)
        if (e + CRC_LENGTH < NAME_MAX_BYTES) ext_keep = e;
    out.append(extension, 0, ext_keep);
    return true;
}

// A dstring (its used length in its last byte) in UTF-8: characters that are none are "_".
std::string udf_dstring(const uint8_t* p, size_t field) {
    if (field == 0) return {};
    size_t used = p[field - 1];
    if (used >= field) used = field - 1;
    std::vector<uint32_t> chars;
    if (used > 0 && p[0] == 16 && (used - 1) % 2) --used;
    if (!cs0_chars(p, used, chars)) return {};
    std::string out;
    for (uint32_t c : chars) utf8_append(out, c == 0 || c >= NO_CHAR ? '_' : c);
    return out;
}

std::string regid_text(const uint8_t* regid) {
    std::string s(reinterpret_cast<const char*>(regid + REGID_IDENT), REGID_IDENT_SIZE);
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
}

bool regid_is(const uint8_t* regid, std::string_view ident) {
    return regid_text(regid) == ident;
}

uint16_t regid_revision(const uint8_t* regid) {
    return get_u16(regid + REGID_SUFFIX);
}

enum class MapKind : uint8_t { none, physical, sparable, virtual_, metadata };

// An extent of the metadata file: `length` bytes from block `block` of the physical partition.
struct MetaExtent {
    uint32_t block;
    uint32_t length;
    bool recorded;
};

struct PartitionMap {
    MapKind kind = MapKind::none;
    uint16_t number = 0;
    uint32_t start = 0, length = 0; // from its partition descriptor
    uint32_t under = UINT32_MAX;    // virtual, metadata: the map of the physical partition
    uint16_t revision = 0;          // the map's own revision (a virtual partition's table form)
    // Sparable.
    uint32_t packet = 0;
    std::map<uint32_t, uint32_t> spared; // first block of a packet -> its new physical sector
    // Virtual.
    std::vector<uint32_t> vat;
    // Metadata: the main file's extents and its mirror's.
    uint32_t meta_block = 0, mirror_block = 0;
    std::vector<MetaExtent> meta, mirror;
    bool meta_ok = false, mirror_ok = false, mirror_tried = false;
};

struct Address {
    uint16_t part;
    uint32_t block;
    bool operator<(const Address& o) const {
        return part != o.part ? part < o.part : block < o.block;
    }
};

// An allocation descriptor as recorded: `length` bytes from `addr`.
struct LogicalExtent {
    Address addr;
    uint32_t length;
    uint32_t type;
};

struct Child {
    std::string name;
    uint32_t icb;
    bool dir_flag;
};

// One file entry, however many names link to it.
struct Icb {
    Address addr{};
    uint8_t file_type = 0;
    uint8_t ad_type = 0;
    bool queued = false;
    bool read = false; // its entry and every allocation extent read
    bool listed = false;
    int error = 0;
    uint32_t pending = 0;         // reads still to come: allocation extents or directory sectors
    uint32_t chain = 0;           // allocation extent descriptors followed
    uint32_t nesting = 0;         // indirect entries followed
    Address after{UINT16_MAX, 0}; // an entry of strategy 4096: the allocation extent after it
    uint64_t size = 0;
    std::vector<LogicalExtent> ads;
    std::string embedded;
    std::vector<UdfExtent> extents;
    std::set<uint32_t> chain_seen;
    // A folder.
    std::vector<uint8_t> data;
    std::vector<Child> children;
};

enum class JobKind : uint8_t { entry, indirect, aed, dir };

struct Job {
    uint32_t sector;
    uint32_t count;
    JobKind kind;
    bool mirror; // read through the metadata mirror: no further copy to try
    uint32_t icb;
    Address addr; // an entry or allocation extent: its logical address; a folder: its first block
    uint64_t offset;    // a folder's sectors: where they go in its bytes
    uint32_t bytes = 0; // a folder's sectors: how many of their bytes are the folder's
    bool operator>(const Job& o) const { return sector > o.sector; }
};

class Reader {
  public:
    Reader(const IsoBlockRead& read, uint64_t medium, UdfVolume& out)
        : read_(read), medium_(medium), out_(out),
          past_(uint32_t(std::min<uint64_t>(medium, UINT32_MAX))),
          budget_(std::min<uint64_t>(medium * SECTOR, MAX_METADATA_BYTES)),
          entry_budget_(2 * medium + 64), block_budget_(4 * medium + 4096) {}

    int run(std::string& error);

  private:
    ssize_t count_read(uint32_t lba, uint32_t count, uint8_t* buf) {
        if (lba >= medium_) return 0;
        count = uint32_t(std::min<uint64_t>(count, medium_ - lba));
        ++out_.read_calls;
        ssize_t got = read_(lba, count, buf);
        if (got > 0) {
            out_.sectors_read += uint64_t(std::min<ssize_t>(got, count));
            note(lba, uint32_t(std::min<ssize_t>(got, count)));
        }
        return std::min<ssize_t>(got, count);
    }

    // Where the reader read, for the sweep of every sector.
    void note(uint32_t lba, uint32_t count) {
        std::vector<UdfRead>& reads = out_.reads;
        if (!reads.empty() && reads.back().tree == tree_ &&
            uint64_t(reads.back().sector) + reads.back().count == lba)
            reads.back().count += count;
        else
            reads.push_back({lba, count, tree_});
    }

    // Copies sectors read already in the search for the allocation table; false when they were not.
    bool in_tail(uint32_t lba, uint32_t count, uint8_t* buf) const {
        if (lba < tail_first_ || uint64_t(lba - tail_first_ + count) * SECTOR > tail_.size())
            return false;
        std::memcpy(buf, tail_.data() + size_t(lba - tail_first_) * SECTOR, size_t(count) * SECTOR);
        return true;
    }

    // A read of the sweep: the sectors read already in the search for the allocation table are
    // taken from there, not read again.
    ssize_t sweep_read(uint32_t lba, uint32_t count, uint8_t* buf) {
        uint64_t tail_end = tail_first_ + tail_.size() / SECTOR;
        uint64_t end = uint64_t(lba) + count;
        if (tail_.empty() || end <= tail_first_ || lba >= tail_end)
            return count_read(lba, count, buf);
        uint32_t before = lba < tail_first_ ? tail_first_ - lba : 0;
        if (before) {
            ssize_t got = count_read(lba, before, buf);
            if (got < ssize_t(before)) return got;
        }
        uint32_t from_tail = uint32_t(std::min<uint64_t>(end, tail_end) - (lba + before));
        note(lba + before, from_tail); // the tree's, though read with the allocation table
        std::memcpy(buf + size_t(before) * SECTOR,
                    tail_.data() + size_t(lba + before - tail_first_) * SECTOR,
                    size_t(from_tail) * SECTOR);
        uint32_t done = before + from_tail;
        if (done == count) return count;
        ssize_t got = count_read(lba + done, count - done, buf + size_t(done) * SECTOR);
        return got < 0 ? done : done + got;
    }

    bool read_one(uint32_t lba, uint8_t* buf) { return count_read(lba, 1, buf) == 1; }

    void warn(const std::string& text) {
        if (out_.warnings.size() < MAX_WARNINGS - 1)
            out_.warnings.push_back(escaped_text(text, false));
        else
            ++dropped_;
    }

    bool find_anchor(std::vector<uint8_t>& anchor);
    bool read_sequence(uint32_t location, uint32_t length, int hops = 0);
    bool set_up_maps();
    void read_sparing_table(PartitionMap& m, const uint8_t* map);
    void read_vat(PartitionMap& m);
    bool read_meta_file(PartitionMap& m, bool mirror);
    bool map_block(uint16_t part, uint32_t block, uint32_t& sector, bool mirror = false);
    bool map_extent(const LogicalExtent& e, std::vector<UdfExtent>& out, bool mirror = false);
    bool parse_ads(Icb& icb, const uint8_t* p, size_t n, uint16_t part, Address& next);
    bool parse_entry(const uint8_t* d, Address addr, Icb& icb, Address& next, std::string& why);
    void queue_entry(uint32_t index);
    void queue_chain(uint32_t index, Address next);
    void take(const Job& job, const uint8_t* data, bool ok);
    void finish(uint32_t index);
    void parse_dir(uint32_t index);
    void sweep();
    void build(uint32_t root);
    std::string what(uint32_t index) const;
    uint32_t icb_at(Address a) {
        auto [it, added] = icb_at_.emplace(a, uint32_t(icbs_.size()));
        if (added) {
            icbs_.emplace_back();
            icbs_.back().addr = a;
        }
        return it->second;
    }
    void fail(uint32_t index, const std::string& why) {
        Icb& icb = icbs_[index];
        if (!icb.error) warn(what(index) + " " + why);
        icb.error = EIO;
        icb.pending = 0;
        icb.read = true;
    }

    const IsoBlockRead& read_;
    const uint64_t medium_;
    UdfVolume& out_;
    const uint32_t past_;   // a sector past the medium: where extents that cannot be mapped point
    uint64_t budget_;       // folder bytes still allowed
    uint64_t entry_budget_; // sectors of entries and allocation extents still allowed
    uint64_t block_budget_; // blocks still to be mapped one by one
    bool over_budget_ = false; // the last mapping ran out of block_budget_
    size_t dropped_ = 0;
    bool tree_ = false; // the reads are the tree's (from the file set descriptor on)

    // The volume descriptors.
    std::vector<uint8_t> primary_, logical_;
    uint32_t primary_number_ = 0, logical_number_ = 0;
    bool have_primary_ = false, have_logical_ = false;
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> partitions_; // number -> start, length
    std::vector<PartitionMap> maps_;

    std::vector<uint8_t> tail_; // the last sectors, read in the search for the allocation table
    uint32_t tail_first_ = 0;
    std::deque<Icb> icbs_; // grows without moving its entries
    std::map<Address, uint32_t> icb_at_;
    std::priority_queue<Job, std::vector<Job>, std::greater<Job>> jobs_;
};

std::string Reader::what(uint32_t index) const {
    const Address& a = icbs_[index].addr;
    return "the file entry at block " + std::to_string(a.block) + " of partition " +
           std::to_string(a.part);
}

bool Reader::find_anchor(std::vector<uint8_t>& anchor) {
    anchor.assign(SECTOR, 0);
    uint64_t places[] = {ANCHOR, medium_ - 1, medium_ >= 257 ? medium_ - 257 : 0};
    bool first_failed = false;
    for (uint64_t lba : places) {
        if (lba < ANCHOR || lba >= medium_) continue;
        bool read = read_one(uint32_t(lba), anchor.data());
        const char* fault =
            read ? tag_fault(anchor.data(), SECTOR, TAG_ANCHOR, uint32_t(lba)) : "cannot be read";
        if (!fault) {
            if (first_failed)
                warn("the anchor at sector 256 cannot be read: the one at sector " +
                     std::to_string(lba) + " is used");
            return true;
        }
        // Sector 256 may hold data where the anchors lie only at the end: only a sector that
        // cannot be read or a damaged anchor there is a fault.
        if (lba == ANCHOR && (!read || get_u16(anchor.data() + TAG_IDENT) == TAG_ANCHOR))
            first_failed = true;
    }
    return false;
}

// Reads one volume descriptor sequence; true when it gave a logical volume and a partition.
bool Reader::read_sequence(uint32_t location, uint32_t length, int hops) {
    uint32_t sectors = std::min<uint32_t>(length / SECTOR, MAX_VDS_SECTORS);
    if (sectors == 0 || location < FIRST_VRS || location >= medium_) return false;
    std::vector<uint8_t> buf(size_t(sectors) * SECTOR);
    ssize_t got = count_read(location, sectors, buf.data());
    if (got <= 0) return false;
    for (uint32_t i = 0; i < uint32_t(got); ++i) {
        const uint8_t* d = buf.data() + size_t(i) * SECTOR;
        uint16_t ident = get_u16(d + TAG_IDENT);
        if (tag_fault(d, SECTOR, ident, location + i)) break; // blank or damaged: the end
        if (ident == TAG_TERMINATOR) break;
        if (ident == TAG_POINTER) {
            // The sequence goes on elsewhere (a few hops at most).
            if (hops < 4) read_sequence(get_u32(d + VDP_NEXT + 4), get_u32(d + VDP_NEXT), hops + 1);
            break;
        }
        if (ident == TAG_PRIMARY) {
            uint32_t number = get_u32(d + PVD_NUMBER);
            if (!have_primary_ || number >= primary_number_) {
                primary_.assign(d, d + SECTOR);
                primary_number_ = number;
                have_primary_ = true;
            }
        } else if (ident == TAG_LOGICAL) {
            uint32_t number = get_u32(d + LVD_NUMBER);
            if (!have_logical_ || number >= logical_number_) {
                logical_.assign(d, d + SECTOR);
                logical_number_ = number;
                have_logical_ = true;
            }
        } else if (ident == TAG_PARTITION) {
            partitions_[get_u16(d + PD_PARTITION)] = {get_u32(d + PD_START),
                                                      get_u32(d + PD_LENGTH)};
        }
    }
    return have_logical_ && !partitions_.empty();
}

bool Reader::set_up_maps() {
    const uint8_t* lvd = logical_.data();
    uint32_t table = get_u32(lvd + LVD_MAP_TABLE);
    uint32_t count = get_u32(lvd + LVD_MAP_COUNT);
    size_t end = LVD_MAPS + std::min<size_t>(table, SECTOR - LVD_MAPS);
    size_t pos = LVD_MAPS;
    for (uint32_t i = 0; i < count && i < 64 && pos + 2 <= end; ++i) {
        const uint8_t* m = lvd + pos;
        size_t length = m[MAP_LENGTH];
        if (length < 6 || pos + length > end) {
            warn("partition map " + std::to_string(i) +
                 " does not fit its table: the rest passed over");
            break;
        }
        pos += length;
        PartitionMap& pm = maps_.emplace_back();
        if (m[MAP_TYPE] == 1) {
            pm.kind = MapKind::physical;
            pm.number = get_u16(m + MAP1_PARTITION);
        } else if (m[MAP_TYPE] == 2 && length >= 64) {
            pm.number = get_u16(m + MAP2_PARTITION);
            const uint8_t* ident = m + MAP2_IDENT;
            pm.revision = regid_revision(ident);
            if (regid_is(ident, "*UDF Sparable Partition"))
                pm.kind = MapKind::sparable;
            else if (regid_is(ident, "*UDF Virtual Partition"))
                pm.kind = MapKind::virtual_;
            else if (regid_is(ident, "*UDF Metadata Partition"))
                pm.kind = MapKind::metadata;
            else
                warn("partition map " + std::to_string(i) + " of the kind \"" + regid_text(ident) +
                     "\" is not read");
        } else {
            warn("partition map " + std::to_string(i) + " of type " + std::to_string(m[MAP_TYPE]) +
                 " is not read");
        }
        auto pd = partitions_.find(pm.number);
        if (pm.kind != MapKind::none && pd == partitions_.end()) {
            warn("partition " + std::to_string(pm.number) + " has no partition descriptor");
            pm.kind = MapKind::none;
        }
        if (pm.kind == MapKind::none) continue;
        pm.start = pd->second.first;
        pm.length = pd->second.second;
        uint64_t last = uint64_t(pm.start) + pm.length;
        if (pm.length > 0)
            out_.last_sector = uint32_t(
                std::max<uint64_t>(out_.last_sector, std::min<uint64_t>(last - 1, UINT32_MAX)));
        if (pm.kind == MapKind::sparable) read_sparing_table(pm, m);
        if (pm.kind == MapKind::metadata) {
            pm.meta_block = get_u32(m + META_FILE);
            pm.mirror_block = get_u32(m + META_MIRROR);
        }
    }
    // A disc written incrementally ends where its allocation table lies: its partition may claim
    // the space still blank.
    bool incremental = std::any_of(maps_.begin(), maps_.end(), [](const PartitionMap& m) {
        return m.kind == MapKind::virtual_;
    });
    if (!incremental && uint64_t(out_.last_sector) + 1 > medium_)
        warn("the image holds " + std::to_string(medium_) + " of the " +
             std::to_string(uint64_t(out_.last_sector) + 1) + " sectors its partitions use");
    // Virtual and metadata partitions lie in the physical partition of the same number.
    for (PartitionMap& pm : maps_) {
        if (pm.kind != MapKind::virtual_ && pm.kind != MapKind::metadata) continue;
        for (uint32_t i = 0; i < maps_.size(); ++i)
            if ((maps_[i].kind == MapKind::physical || maps_[i].kind == MapKind::sparable) &&
                maps_[i].number == pm.number)
                pm.under = i;
        if (pm.under == UINT32_MAX) {
            warn("partition " + std::to_string(pm.number) + " has no physical partition under it");
            pm.kind = MapKind::none;
        }
    }
    for (uint32_t i = 0; i < maps_.size(); ++i) {
        PartitionMap& pm = maps_[i];
        if (pm.kind == MapKind::virtual_) {
            read_vat(pm);
        } else if (pm.kind == MapKind::metadata) {
            if (!read_meta_file(pm, false)) {
                warn("the metadata file cannot be read: its mirror is read instead");
                if (!read_meta_file(pm, true)) warn("the metadata mirror cannot be read either");
            }
        }
    }
    return !maps_.empty();
}

void Reader::read_sparing_table(PartitionMap& pm, const uint8_t* map) {
    uint32_t packet = get_u16(map + SPAR_PACKET);
    uint32_t tables = map[SPAR_COUNT];
    uint32_t size = get_u32(map + SPAR_SIZE);
    if (packet == 0 || (packet & (packet - 1))) {
        warn("the sparable partition's packets of " + std::to_string(packet) +
             " blocks are not read: no spared packet is followed");
        return;
    }
    pm.packet = packet;
    uint32_t sectors = uint32_t((uint64_t(size) + SECTOR - 1) / SECTOR);
    if (size < ST_ENTRIES || sectors > MAX_SPARING_SECTORS) {
        warn("a sparing table of " + std::to_string(size) + " bytes passed over");
        return;
    }
    std::vector<uint8_t> buf(size_t(sectors) * SECTOR);
    for (uint32_t t = 0; t < tables && t < 4 && 4 * t + SPAR_LOCATIONS + 4 <= map[MAP_LENGTH];
         ++t) {
        uint32_t at = get_u32(map + SPAR_LOCATIONS + 4 * t);
        if (at >= medium_ || count_read(at, sectors, buf.data()) != ssize_t(sectors)) continue;
        const uint8_t* st = buf.data();
        if (tag_fault(st, buf.size(), TAG_SPARING, at) ||
            !regid_is(st + ST_IDENT, "*UDF Sparing Table")) {
            warn("the sparing table at sector " + std::to_string(at) + " fails its check");
            continue;
        }
        size_t entries = get_u16(st + ST_LENGTH);
        if (ST_ENTRIES + 8 * entries > std::min<size_t>(size, buf.size())) {
            warn("the sparing table at sector " + std::to_string(at) +
                 " claims more entries than it holds");
            continue;
        }
        for (size_t e = 0; e < entries; ++e) {
            uint32_t original = get_u32(st + ST_ENTRIES + 8 * e);
            uint32_t mapped = get_u32(st + ST_ENTRIES + 8 * e + 4);
            if (original < 0xFFFFFFF0 && original % packet == 0) pm.spared[original] = mapped;
        }
        return;
    }
    warn("no sparing table of the sparable partition can be read: no spared packet is followed");
}

// The virtual allocation table: the last file entry recorded, searched back from the last sector.
void Reader::read_vat(PartitionMap& pm) {
    const PartitionMap& under = maps_[pm.under];
    uint64_t last = std::min<uint64_t>(medium_, uint64_t(under.start) + under.length);
    if (last <= under.start) {
        warn("the virtual partition's table lies outside the image");
        return;
    }
    uint32_t first =
        uint32_t(std::max<uint64_t>(under.start, last >= VAT_SEARCH ? last - VAT_SEARCH : 0));
    uint32_t count = uint32_t(last - first);
    std::vector<uint8_t>& buf = tail_;
    buf.assign(size_t(count) * SECTOR, 0);
    ssize_t got = count_read(first, count, buf.data());
    tail_first_ = first;
    buf.resize(size_t(std::max<ssize_t>(got, 0)) * SECTOR);
    for (int64_t i = got - 1; i >= 0; --i) {
        const uint8_t* d = buf.data() + size_t(i) * SECTOR;
        uint16_t ident = get_u16(d + TAG_IDENT);
        if (ident != TAG_FE && ident != TAG_EFE) continue;
        uint32_t block = first + uint32_t(i) - under.start;
        if (tag_fault(d, SECTOR, ident, block)) continue;
        uint8_t type = d[ICB_FILE_TYPE];
        if (type != FT_VAT && type != FT_UNSPECIFIED) continue;
        Icb icb;
        Address next{UINT16_MAX, 0};
        std::string why;
        uint16_t under_ref = uint16_t(pm.under);
        if (!parse_entry(d, {under_ref, block}, icb, next, why)) {
            warn("the virtual allocation table's entry " + why);
            return;
        }
        if (next.part != UINT16_MAX) {
            warn("the virtual allocation table continues in an allocation extent: not read");
            return;
        }
        // At most an entry for every block of the partition, and a header.
        uint64_t most = uint64_t(under.length) * 4 + SECTOR + 36;
        if (icb.size > most || icb.size > budget_) {
            warn("a virtual allocation table of " + std::to_string(icb.size) +
                 " bytes passed over");
            return;
        }
        std::string table;
        if (icb.ad_type == AD_EMBEDDED) {
            table = icb.embedded;
        } else {
            for (const LogicalExtent& e : icb.ads) {
                if (table.size() >= icb.size) break;
                std::vector<UdfExtent> runs;
                if (e.type != EXT_RECORDED || !map_extent(e, runs)) break;
                for (const UdfExtent& r : runs) {
                    uint32_t sectors = uint32_t((uint64_t(r.length) + SECTOR - 1) / SECTOR);
                    std::vector<uint8_t> part(size_t(sectors) * SECTOR);
                    if (!in_tail(r.sector, sectors, part.data()) &&
                        count_read(r.sector, sectors, part.data()) != ssize_t(sectors))
                        break;
                    table.append(reinterpret_cast<const char*>(part.data()), r.length);
                }
            }
        }
        if (table.size() < icb.size) {
            warn("the virtual allocation table cannot be read whole");
            return;
        }
        table.resize(icb.size);
        const uint8_t* t = reinterpret_cast<const uint8_t*>(table.data());
        size_t from = 0, to = table.size();
        if (type == FT_VAT) {
            size_t header = table.size() >= 2 ? get_u16(t) : SIZE_MAX;
            if (header < 152 || header > table.size()) {
                warn("a virtual allocation table whose header does not fit passed over");
                return;
            }
            from = header;
        } else {
            if (to < 36) {
                warn("a virtual allocation table of " + std::to_string(to) + " bytes passed over");
                return;
            }
            to -= 36; // its identifier and the previous table's place
        }
        for (size_t at = from; at + 4 <= to; at += 4) pm.vat.push_back(get_u32(t + at));
        out_.last_sector = first + uint32_t(i);
        return;
    }
    warn("no virtual allocation table found in the last " + std::to_string(count) + " sectors");
}

bool Reader::read_meta_file(PartitionMap& pm, bool mirror) {
    if (mirror) pm.mirror_tried = true;
    uint32_t block = mirror ? pm.mirror_block : pm.meta_block;
    std::vector<uint8_t> buf(SECTOR);
    uint32_t sector;
    if (!map_block(uint16_t(pm.under), block, sector) || !read_one(sector, buf.data()))
        return false;
    uint16_t ident = get_u16(buf.data() + TAG_IDENT);
    if (ident != TAG_EFE && ident != TAG_FE) ident = TAG_EFE;
    if (tag_fault(buf.data(), SECTOR, ident, block)) return false;
    Icb icb;
    Address next{UINT16_MAX, 0};
    std::string why;
    if (!parse_entry(buf.data(), {uint16_t(pm.under), block}, icb, next, why) ||
        icb.ad_type == AD_EMBEDDED)
        return false;
    if (next.part != UINT16_MAX)
        warn("the metadata file continues in an allocation extent: only its first part is read");
    std::vector<MetaExtent>& list = mirror ? pm.mirror : pm.meta;
    for (const LogicalExtent& e : icb.ads) {
        if (e.addr.part != pm.under) return false;
        list.push_back({e.addr.block, e.length, e.type == EXT_RECORDED});
    }
    (mirror ? pm.mirror_ok : pm.meta_ok) = true;
    return true;
}

// The physical sector of block `block` of partition map `part`.
bool Reader::map_block(uint16_t part, uint32_t block, uint32_t& sector, bool mirror) {
    if (part >= maps_.size()) return false;
    PartitionMap& pm = maps_[part];
    switch (pm.kind) {
    case MapKind::physical:
    case MapKind::sparable: {
        if (block >= pm.length) return false;
        uint64_t s = uint64_t(pm.start) + block;
        if (pm.packet) {
            auto it = pm.spared.find(block - block % pm.packet);
            if (it != pm.spared.end()) s = uint64_t(it->second) + block % pm.packet;
        }
        if (s >= medium_) return false;
        sector = uint32_t(s);
        return true;
    }
    case MapKind::virtual_:
        if (block >= pm.vat.size() || pm.vat[block] == UINT32_MAX) return false;
        return map_block(uint16_t(pm.under), pm.vat[block], sector);
    case MapKind::metadata: {
        if (mirror && !pm.mirror_tried) read_meta_file(pm, true);
        bool use_mirror = mirror || !pm.meta_ok;
        if (use_mirror && !pm.mirror_ok) return false;
        const std::vector<MetaExtent>& list = use_mirror ? pm.mirror : pm.meta;
        uint64_t offset = uint64_t(block) * SECTOR;
        for (const MetaExtent& e : list) {
            if (offset < e.length) {
                if (!e.recorded) return false;
                return map_block(uint16_t(pm.under), e.block + uint32_t(offset / SECTOR), sector);
            }
            offset -= e.length;
        }
        return false;
    }
    case MapKind::none:
        return false;
    }
    return false;
}

// The physical runs of a recorded extent; false (with the runs up to there) when a block of it
// cannot be mapped.
bool Reader::map_extent(const LogicalExtent& e, std::vector<UdfExtent>& out, bool mirror) {
    uint32_t blocks = uint32_t((uint64_t(e.length) + SECTOR - 1) / SECTOR);
    uint32_t left = e.length;
    if (e.addr.part < maps_.size() && maps_[e.addr.part].kind == MapKind::physical) {
        const PartitionMap& pm = maps_[e.addr.part];
        if (uint64_t(e.addr.block) + blocks > pm.length ||
            uint64_t(pm.start) + e.addr.block + blocks > UINT32_MAX)
            return false;
        out.push_back({pm.start + e.addr.block, e.length, false});
        return true;
    }
    // Mapped block by block: all files together are allowed a few times the medium's blocks, so
    // that extents claimed over and over cannot make the work grow without bound.
    if (blocks > block_budget_) {
        over_budget_ = true;
        return false;
    }
    block_budget_ -= blocks;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint32_t sector;
        if (uint64_t(e.addr.block) + b > UINT32_MAX ||
            !map_block(e.addr.part, e.addr.block + b, sector, mirror))
            return false;
        uint32_t bytes = std::min<uint32_t>(left, SECTOR);
        left -= bytes;
        if (!out.empty() && !out.back().zeros &&
            uint64_t(out.back().sector) + (uint64_t(out.back().length) + SECTOR - 1) / SECTOR ==
                sector &&
            out.back().length % SECTOR == 0)
            out.back().length += bytes;
        else
            out.push_back({sector, bytes, false});
    }
    return true;
}

// Reads allocation descriptors of the entry's kind; `next`: the allocation extent that follows.
bool Reader::parse_ads(Icb& icb, const uint8_t* p, size_t n, uint16_t part, Address& next) {
    size_t size = icb.ad_type == AD_SHORT ? 8 : icb.ad_type == AD_LONG ? 16 : 20;
    next = {UINT16_MAX, 0};
    for (size_t at = 0; at + size <= n; at += size) {
        const uint8_t* a = p + at;
        uint32_t raw = get_u32(a);
        uint32_t length = raw & 0x3FFFFFFF, type = raw >> 30;
        if (length == 0) return true;
        Address addr;
        if (icb.ad_type == AD_SHORT)
            addr = {part, get_u32(a + 4)};
        else if (icb.ad_type == AD_LONG)
            addr = {get_u16(a + LAD_PART), get_u32(a + LAD_BLOCK)};
        else
            addr = {get_u16(a + 12 + 4), get_u32(a + 12)};
        if (type == EXT_NEXT) {
            next = addr;
            return true;
        }
        if (icb.ads.size() >= MAX_ADS) return false;
        icb.ads.push_back({addr, length, type});
    }
    return true;
}

// A file entry or extended file entry whose tag was checked.
bool Reader::parse_entry(const uint8_t* d, Address addr, Icb& icb, Address& next,
                         std::string& why) {
    bool extended = get_u16(d + TAG_IDENT) == TAG_EFE;
    uint16_t strategy = get_u16(d + ICB_STRATEGY);
    if (strategy != 4 && strategy != 4096) {
        why = "has the ICB strategy " + std::to_string(strategy) + ", which is not read";
        return false;
    }
    icb.file_type = d[ICB_FILE_TYPE];
    icb.ad_type = get_u16(d + ICB_FLAGS) & 7;
    icb.size = get_u64(d + FE_SIZE);
    uint64_t ea = get_u32(d + (extended ? EFE_EA_LENGTH : FE_EA_LENGTH));
    uint64_t ad = get_u32(d + (extended ? EFE_AD_LENGTH : FE_AD_LENGTH));
    size_t base = extended ? EFE_EA : FE_EA;
    if (base + ea + ad > SECTOR) {
        why = "has extended attributes and allocation descriptors that do not fit it";
        return false;
    }
    const uint8_t* ads = d + base + ea;
    if (icb.ad_type == AD_EMBEDDED) {
        if (icb.size > ad) {
            why = "claims " + std::to_string(icb.size) + " bytes but holds " + std::to_string(ad);
            return false;
        }
        icb.embedded.assign(reinterpret_cast<const char*>(ads), size_t(icb.size));
        next = {UINT16_MAX, 0};
        return true;
    }
    if (icb.ad_type > AD_EXTENDED) {
        why = "has allocation descriptors of an unknown kind";
        return false;
    }
    if (!parse_ads(icb, ads, size_t(ad), addr.part, next)) {
        why = "has more allocation descriptors than are read";
        return false;
    }
    return true;
}

void Reader::queue_entry(uint32_t index) {
    Icb& icb = icbs_[index];
    if (icb.queued) return;
    icb.queued = true;
    uint32_t sector;
    if (!map_block(icb.addr.part, icb.addr.block, sector)) {
        if (!map_block(icb.addr.part, icb.addr.block, sector, true))
            return fail(index, "lies outside its partition");
    }
    if (entry_budget_ == 0)
        return fail(index, "passed over: the folders claim more than the image holds");
    --entry_budget_;
    icb.pending = 1;
    jobs_.push({sector, 1, JobKind::entry, false, index, icb.addr, 0});
}

void Reader::queue_chain(uint32_t index, Address next) {
    Icb& icb = icbs_[index];
    uint32_t sector;
    if (++icb.chain > MAX_CHAIN) return fail(index, "has an allocation chain that does not end");
    if (!map_block(next.part, next.block, sector))
        return fail(index, "has an allocation extent outside its partition");
    if (!icb.chain_seen.insert(sector).second)
        return fail(index, "has an allocation chain that loops");
    if (entry_budget_ == 0)
        return fail(index, "passed over: the folders claim more than the image holds");
    --entry_budget_;
    ++icb.pending;
    jobs_.push({sector, 1, JobKind::aed, false, index, next, 0});
}

void Reader::take(const Job& job, const uint8_t* data, bool ok) {
    Icb& icb = icbs_[job.icb];
    if (icb.read || icb.pending == 0) return; // failed already
    auto retry = [&](const char* why) {
        // A descriptor of the metadata partition is read again from its mirror.
        uint32_t sector;
        if (!job.mirror && job.addr.part < maps_.size() &&
            maps_[job.addr.part].kind == MapKind::metadata && job.kind != JobKind::dir &&
            map_block(job.addr.part, job.addr.block, sector, true) &&
            maps_[job.addr.part].meta_ok) {
            warn(what(job.icb) + " " + why + ": its copy in the metadata mirror is read");
            Job again = job;
            again.sector = sector;
            again.mirror = true;
            jobs_.push(again);
            return;
        }
        fail(job.icb, why);
    };
    if (job.kind == JobKind::dir) {
        if (!ok) return fail(job.icb, "has a folder sector that cannot be read");
        // Only the extent's own bytes: an extent that ends within a sector is followed by the
        // next one's bytes, which another read may have brought already.
        std::memcpy(icb.data.data() + job.offset, data,
                    std::min<uint64_t>(job.bytes, icb.data.size() - job.offset));
        if (--icb.pending == 0) {
            icb.read = true;
            parse_dir(job.icb);
        }
        return;
    }
    if (!ok && job.kind != JobKind::indirect) return retry("cannot be read");
    uint16_t ident = get_u16(data + TAG_IDENT);
    if (job.kind == JobKind::entry) {
        if (ident != TAG_FE && ident != TAG_EFE) ident = TAG_FE;
        if (const char* fault = tag_fault(data, SECTOR, ident, job.addr.block)) return retry(fault);
        Address next;
        std::string why;
        if (!parse_entry(data, job.addr, icb, next, why)) return fail(job.icb, why);
        uint32_t sector;
        if (get_u16(data + ICB_STRATEGY) == 4096 && uint64_t(job.addr.block) + 1 <= UINT32_MAX &&
            map_block(job.addr.part, job.addr.block + 1, sector) && entry_budget_ > 0) {
            // A later entry may be named by an indirect entry in the block after this one.
            --entry_budget_;
            icb.after = next;
            jobs_.push({sector,
                        1,
                        JobKind::indirect,
                        false,
                        job.icb,
                        {job.addr.part, job.addr.block + 1},
                        0});
            return;
        }
        --icb.pending;
        if (next.part != UINT16_MAX) queue_chain(job.icb, next);
    } else if (job.kind == JobKind::indirect) {
        const uint8_t* ad = data + 36;
        Address later{get_u16(ad + LAD_PART), get_u32(ad + LAD_BLOCK)};
        uint32_t sector;
        if (ok && !tag_fault(data, SECTOR, TAG_INDIRECT, job.addr.block) &&
            (get_u32(ad) & 0x3FFFFFFF) != 0) {
            if (++icb.nesting > MAX_CHAIN)
                return fail(job.icb, "has indirect entries that do not end");
            if (!map_block(later.part, later.block, sector))
                return fail(job.icb, "has an indirect entry outside its partition");
            if (entry_budget_ == 0)
                return fail(job.icb, "passed over: the folders claim more than the image holds");
            --entry_budget_;
            icb.ads.clear();
            icb.embedded.clear();
            jobs_.push({sector, 1, JobKind::entry, false, job.icb, later, 0});
            return;
        }
        --icb.pending;
        if (icb.after.part != UINT16_MAX) queue_chain(job.icb, icb.after);
    } else {
        if (const char* fault = tag_fault(data, SECTOR, TAG_AED, job.addr.block))
            return retry((std::string("has an allocation extent that ") + fault).c_str());
        size_t length = get_u32(data + AED_LENGTH);
        if (AED_ADS + length > SECTOR)
            return fail(job.icb, "has an allocation extent whose length does not fit it");
        Address next;
        if (!parse_ads(icb, data + AED_ADS, length, job.addr.part, next))
            return fail(job.icb, "has more allocation descriptors than are read");
        --icb.pending;
        if (next.part != UINT16_MAX) queue_chain(job.icb, next);
    }
    if (icb.pending == 0 && !icb.read) finish(job.icb);
}

// An entry read with all its allocation descriptors: its extents, and a folder's sectors queued.
void Reader::finish(uint32_t index) {
    Icb& icb = icbs_[index];
    bool dir = icb.file_type == FT_DIR;
    uint64_t have = 0;
    if (icb.ad_type == AD_EMBEDDED) {
        have = icb.size;
    } else {
        for (const LogicalExtent& e : icb.ads) {
            if (have >= icb.size) break;
            uint32_t length = uint32_t(std::min<uint64_t>(e.length, icb.size - have));
            LogicalExtent cut = e;
            cut.length = length;
            over_budget_ = false;
            if (e.type != EXT_RECORDED) {
                icb.extents.push_back({0, length, true});
            } else if (size_t before = icb.extents.size(); !map_extent(cut, icb.extents)) {
                const char* why = over_budget_ ? "has extents that claim more than the image holds"
                                               : "has an extent outside its partition";
                if (dir) {
                    icb.extents.clear();
                    return fail(index, why);
                }
                warn(what(index) + " " + why + " or the image: its read fails there");
                // The blocks mapped before the one that fails are read; the rest fails.
                uint32_t mapped = 0;
                for (size_t k = before; k < icb.extents.size(); ++k)
                    mapped += icb.extents[k].length;
                icb.extents.push_back({past_, length - mapped, false});
            }
            have += length;
        }
        std::vector<LogicalExtent>().swap(icb.ads);
    }
    if (have < icb.size) {
        uint64_t gap = icb.size - have;
        if (dir || gap > UINT32_MAX) {
            return fail(index, "claims " + std::to_string(icb.size) + " bytes but records " +
                                   std::to_string(have));
        }
        warn(what(index) + " claims " + std::to_string(icb.size) + " bytes but records " +
             std::to_string(have) + ": the rest reads as zeros");
        icb.extents.push_back({0, uint32_t(gap), true});
    }
    if (!dir) {
        icb.read = true;
        return;
    }
    if (icb.ad_type == AD_EMBEDDED) {
        icb.data.assign(icb.embedded.begin(), icb.embedded.end());
        std::string().swap(icb.embedded);
        icb.read = true;
        return parse_dir(index);
    }
    if (icb.size > budget_)
        return fail(index, "passed over: the folders claim more than the image holds");
    budget_ -= icb.size;
    icb.data.assign(size_t(icb.size), 0);
    uint64_t offset = 0;
    icb.pending = 0;
    std::vector<Job> runs;
    for (const UdfExtent& e : icb.extents) {
        if (!e.zeros) {
            uint32_t sectors = uint32_t((uint64_t(e.length) + SECTOR - 1) / SECTOR);
            for (uint32_t s = 0; s < sectors; s += MAX_RUN_SECTORS) {
                uint32_t count = std::min(MAX_RUN_SECTORS, sectors - s);
                uint32_t bytes = uint32_t(
                    std::min<uint64_t>(uint64_t(count) * SECTOR, e.length - uint64_t(s) * SECTOR));
                runs.push_back({e.sector + s, count, JobKind::dir, false, index, icb.addr,
                                offset + uint64_t(s) * SECTOR, bytes});
            }
        }
        offset += e.length;
    }
    icb.pending = uint32_t(runs.size());
    for (const Job& j : runs) jobs_.push(j);
    if (icb.pending == 0) {
        icb.read = true;
        parse_dir(index);
    }
}

void Reader::parse_dir(uint32_t index) {
    std::vector<uint8_t> data = std::move(icbs_[index].data);
    std::vector<Child> children;
    size_t pos = 0;
    const size_t size = data.size();
    while (pos + FID_IU <= size) {
        const uint8_t* f = data.data() + pos;
        size_t name_length = f[FID_NAME_LENGTH];
        size_t iu_length = get_u16(f + FID_IU_LENGTH);
        size_t length = (FID_IU + iu_length + name_length + 3) & ~size_t(3);
        if (get_u16(f + TAG_IDENT) == 0 && get_u16(f + TAG_CRC_LENGTH) == 0 &&
            f[TAG_CHECKSUM] == 0 && std::all_of(f, f + TAG_SIZE, [](uint8_t b) { return b == 0; }))
            break; // zeros after the last entry
        if (pos + length > size)
            return fail(index, "has a file identifier whose name runs past it");
        // The tag's location (the block the identifier starts in) is not checked: Linux does not
        // look at it, and a folder it reads must not be a fault here.
        uint32_t location = get_u32(f + TAG_LOCATION);
        if (const char* fault = tag_fault(f, length, TAG_FID, location))
            return fail(index, std::string("has a file identifier that ") + fault);
        pos += length;
        uint8_t chars = f[FID_CHARS];
        if (chars & (FID_DELETED | FID_PARENT | FID_HIDDEN)) continue;
        Child c;
        if (!udf_file_name(f + FID_IU + iu_length, name_length, c.name)) {
            warn(what(index) + " has a name that cannot be read: its entry passed over");
            continue;
        }
        Address a{get_u16(f + FID_ICB + LAD_PART), get_u32(f + FID_ICB + LAD_BLOCK)};
        c.icb = icb_at(a);
        c.dir_flag = chars & 2;
        children.push_back(std::move(c));
    }
    icbs_[index].children = std::move(children);
    for (size_t i = 0; i < icbs_[index].children.size(); ++i)
        queue_entry(icbs_[index].children[i].icb);
}

void Reader::sweep() {
    std::vector<uint8_t> buf;
    while (!jobs_.empty()) {
        std::vector<Job> run{jobs_.top()};
        jobs_.pop();
        uint32_t end = run[0].sector + run[0].count;
        while (!jobs_.empty() && jobs_.top().sector == end &&
               end - run[0].sector + jobs_.top().count <= MAX_RUN_SECTORS) {
            run.push_back(jobs_.top());
            jobs_.pop();
            end += run.back().count;
        }
        // A job for sectors read already by the one before (a hostile layout) is read alone.
        uint32_t count = end - run[0].sector;
        buf.resize(size_t(count) * SECTOR);
        ssize_t got = sweep_read(run[0].sector, count, buf.data());
        if (got == ssize_t(count) || run.size() == 1) {
            uint32_t at = 0;
            for (const Job& j : run) {
                bool ok = got >= ssize_t(at + j.count);
                take(j, buf.data() + size_t(at) * SECTOR, ok);
                at += j.count;
            }
        } else {
            for (const Job& j : run) {
                buf.resize(size_t(j.count) * SECTOR);
                take(j, buf.data(), sweep_read(j.sector, j.count, buf.data()) == ssize_t(j.count));
            }
        }
    }
}

void Reader::build(uint32_t root) {
    std::vector<UdfNode>& nodes = out_.nodes;
    size_t entries = 1;
    for (const Icb& icb : icbs_) entries += icb.children.size();
    nodes.reserve(entries); // allocated once, not grown by doubling
    nodes.assign(1, UdfNode{});
    nodes[0].dir = true;
    nodes[0].error = icbs_[root].error;
    if (!nodes[0].error && icbs_[root].file_type != FT_DIR) {
        warn("the root is not a folder");
        nodes[0].error = EIO;
    }
    icbs_[root].listed = true;
    std::vector<uint32_t> first_node(icbs_.size(), UDF_NO_NODE);
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    if (!nodes[0].error) stack.push_back({0, root});
    while (!stack.empty()) {
        auto [node, di] = stack.back();
        stack.pop_back();
        std::vector<Child> children = std::move(icbs_[di].children);
        for (Child& c : children) {
            Icb& icb = icbs_[c.icb];
            bool dir = icb.error ? c.dir_flag : icb.file_type == FT_DIR;
            if (!icb.error) {
                switch (icb.file_type) {
                case FT_DIR:
                case FT_FILE:
                case FT_UNSPECIFIED:
                case FT_VAT:
                case FT_REALTIME:
                case FT_META:
                case FT_META_MIRROR:
                case FT_META_BITMAP:
                    break;
                case FT_LINK:
                    ++nodes[node].links;
                    continue;
                case FT_BLOCK:
                case FT_CHAR:
                case FT_FIFO:
                case FT_SOCKET:
                    ++nodes[node].specials;
                    continue;
                case FT_STREAMS:
                    continue;
                default:
                    warn(what(c.icb) + " has the file type " + std::to_string(icb.file_type) +
                         ", which is not read");
                    icb.error = EIO;
                }
            }
            uint32_t index = uint32_t(nodes.size());
            if (nodes[node].child_count++ == 0) nodes[node].first_child = index;
            UdfNode& n = nodes.emplace_back();
            n.name = std::move(c.name);
            n.parent = node;
            n.dir = dir;
            n.error = icb.error;
            if (!dir) {
                if (first_node[c.icb] != UDF_NO_NODE) {
                    n.same_as = first_node[c.icb];
                    n.size = nodes[n.same_as].size;
                    n.extents = nodes[n.same_as].extents;
                    n.embedded = nodes[n.same_as].embedded;
                    continue;
                }
                first_node[c.icb] = index;
                n.size = icb.size;
                n.extents = std::move(icb.extents);
                n.embedded = std::move(icb.embedded);
                continue;
            }
            if (icb.listed) {
                n.error = ELOOP;
                std::string path;
                for (uint32_t p = index; p != 0; p = nodes[p].parent)
                    path = "/" + nodes[p].name + path;
                warn(path + " is a folder entered already (a loop): not entered again");
                continue;
            }
            icb.listed = true;
            if (!n.error) stack.push_back({index, c.icb});
        }
    }
}

int Reader::run(std::string& error) {
    IsoBlockRead counted = [this](uint32_t lba, uint32_t count, uint8_t* buf) {
        return count_read(lba, count, buf);
    };
    if (!udf_has_volume(counted, medium_)) {
        error = "no UDF file system";
        return EINVAL;
    }
    std::vector<uint8_t> anchor;
    if (!find_anchor(anchor)) {
        error = "no UDF anchor at sector 256 or at the end";
        return EIO;
    }
    if (!read_sequence(get_u32(anchor.data() + AVDP_MAIN + 4),
                       get_u32(anchor.data() + AVDP_MAIN))) {
        warn("the main volume descriptor sequence cannot be read: its reserve copy is read");
        if (!read_sequence(get_u32(anchor.data() + AVDP_RESERVE + 4),
                           get_u32(anchor.data() + AVDP_RESERVE))) {
            error = "no volume descriptor sequence that can be read";
            return EIO;
        }
    }
    const uint8_t* lvd = logical_.data();
    out_.label = udf_dstring(lvd + LVD_IDENT, LVD_IDENT_SIZE);
    out_.revision = regid_revision(lvd + LVD_DOMAIN);
    if (have_primary_) {
        const uint8_t* p = primary_.data();
        out_.maker = regid_text(p + PVD_IMPLEMENTATION);
        const uint8_t* t = p + PVD_RECORDED;
        uint16_t type_zone = get_u16(t);
        int16_t zone = int16_t(uint16_t(type_zone << 4)) >> 4; // 12 bits, signed
        // Local time with its offset east of UTC, or UTC itself; -2047: no offset given.
        uint16_t type = type_zone >> 12;
        out_.recorded.offset_known = type == 0 || (type == 1 && zone != -2047);
        if (type == 0) zone = 0;
        out_.recorded.utc_offset = out_.recorded.offset_known ? zone : 0;
        out_.recorded.year = get_i16(t + 2);
        out_.recorded.month = t[4];
        out_.recorded.day = t[5];
        out_.recorded.hour = t[6];
        out_.recorded.minute = t[7];
        out_.recorded.second = t[8];
        out_.recorded.centiseconds = t[9];
    }
    uint32_t block_size = get_u32(lvd + LVD_BLOCK_SIZE);
    if (block_size != SECTOR) {
        error = "its blocks of " + std::to_string(block_size) + " bytes are not read";
        return EINVAL;
    }
    set_up_maps();
    // The metadata partition: where its file and mirror lie.
    Address fsd{get_u16(lvd + LVD_FILE_SET + LAD_PART), get_u32(lvd + LVD_FILE_SET + LAD_BLOCK)};
    std::vector<uint8_t> buf(SECTOR);
    uint32_t sector;
    tree_ = true;
    const char* fault = "lies outside its partition";
    bool ok = false;
    for (int copy = 0; copy < 2 && !ok; ++copy) {
        if (copy == 1 && !(fsd.part < maps_.size() && maps_[fsd.part].kind == MapKind::metadata))
            break;
        if (!map_block(fsd.part, fsd.block, sector, copy == 1)) continue;
        if (!read_one(sector, buf.data())) {
            fault = "cannot be read";
            continue;
        }
        fault = tag_fault(buf.data(), SECTOR, TAG_FILE_SET, fsd.block);
        ok = !fault;
    }
    if (!ok) {
        error = std::string("its file set descriptor ") + fault;
        return EIO;
    }
    if (out_.revision == 0) out_.revision = regid_revision(buf.data() + FSD_DOMAIN);
    Address root{get_u16(buf.data() + FSD_ROOT + LAD_PART),
                 get_u32(buf.data() + FSD_ROOT + LAD_BLOCK)};
    uint32_t r = icb_at(root);
    queue_entry(r);
    sweep();
    build(r);
    if (dropped_) out_.warnings.push_back(std::to_string(dropped_) + " further warnings not shown");
    return 0;
}

} // namespace

bool udf_has_volume(const IsoBlockRead& read, uint64_t medium_sectors) {
    // A sector at a time, only as many as the sequence needs, so that the first read of a slow
    // disc stays one sector and a stop is heard after it.
    std::vector<uint8_t> buf(SECTOR);
    for (uint32_t at = FIRST_VRS; at < FIRST_VRS + MAX_VRS && at < medium_sectors; ++at) {
        if (read(at, 1, buf.data()) != 1) return false;
        std::string_view id(reinterpret_cast<const char*>(buf.data() + 1), 5);
        if (id == "NSR02" || id == "NSR03") return true;
        if (id != "BEA01" && id != "CD001" && id != "BOOT2" && id != "CDW02") return false;
    }
    return false;
}

int udf_read_volume(const IsoBlockRead& read, uint64_t medium_sectors, UdfVolume& out,
                    std::string& error) {
    out = UdfVolume{};
    Reader reader(read, medium_sectors, out);
    int rc = reader.run(error);
    if (rc) out.nodes.clear();
    return rc;
}
