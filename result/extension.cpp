/*
 * Encodes the result file's extension into fixed-size blocks and decodes it again. Totals, files,
 * ranges and the source each have an encoder and a matching decoder that use the same offsets, so
 * a layout change must be made in both. Names and findings vary in length: they are cut into
 * numbered pieces here and joined again inside ext_parse_after. Reading runs from ext_read_path,
 * which drops the header, to ext_parse, which collects the record numbers, to ext_parse_after,
 * which checks and assembles the blocks. The functions share no state beyond their arguments.
 */
#include "result/extension.h"

#include "platform/file.h"
#include "platform/le.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// The block starts as all zeros, so a field or digest that an encoder leaves out is stored as
// zeros, not as stray memory.
ExtBlock start_block(uint16_t kind) {
    ExtBlock b{};
    put_u16(b.data() + EXT_MARKER_AT, EXT_MARKER);
    put_u16(b.data() + EXT_KIND_AT, kind);
    return b;
}

// Marker and kind must both match. The decoders ask this before they touch their output, so a
// false return leaves the caller's struct as it was.
bool is_kind(const uint8_t* b, uint16_t kind) {
    return get_u16(b + EXT_MARKER_AT) == EXT_MARKER && get_u16(b + EXT_KIND_AT) == kind;
}

} // namespace

// The value in file_blocks must equal the number of records in the file: ext_parse_after rejects
// the whole extension when the two differ.
ExtBlock ext_totals_block(const ExtTotals& t) {
    ExtBlock b = start_block(EXT_KIND_TOTALS);
    uint8_t* p = b.data();
    put_u64(p + EXT_TOTAL_SIZE, t.total_size);
    put_u64(p + EXT_CHECK_SIZE, t.check_size);
    put_u64(p + EXT_OK_SIZE, t.ok_size);
    put_u64(p + EXT_BAD_SIZE, t.bad_size);
    put_u64(p + EXT_NOT_OPEN_SIZE, t.not_open_size);
    put_u32(p + EXT_FILE_BLOCKS, t.file_blocks);
    put_i64(p + EXT_START, t.start);
    put_i64(p + EXT_END, t.end);
    put_i16(p + EXT_UTC_OFFSET, t.utc_offset);
    put_u16(p + EXT_RUN_BITS, t.run_bits);
    p[EXT_FILE_SYSTEM] = t.file_system;
    put_u16(p + EXT_UDF_REVISION, t.udf_revision);
    return b;
}

ExtBlock ext_file_block(const ExtFile& f) {
    ExtBlock b = start_block(EXT_KIND_FILE);
    uint8_t* p = b.data();
    put_i32(p + EXT_FILE_NUMBER, f.number);
    put_u64(p + EXT_FILE_SIZE, f.size);
    put_u32(p + EXT_FILE_SECTOR, f.first_sector);
    p[EXT_FILE_HAS_DIGEST] = f.has_digest ? 1 : 0;
    p[EXT_FILE_LIST_STATE] = f.list_state;
    // Without a digest the field keeps the zeros from start_block, and the flag alone tells the
    // reader whether the bytes count.
    if (f.has_digest) std::memcpy(p + EXT_FILE_SHA256, f.sha256.data(), SHA256_SIZE);
    put_u64(p + EXT_FILE_BYTES_READ, f.bytes_read);
    put_u32(p + EXT_FILE_FAIL_SECTOR, f.fail_sector);
    put_u32(p + EXT_FILE_ERRNO, f.error);
    put_u32(p + EXT_FILE_MILLISECONDS, f.milliseconds);
    put_u64(p + EXT_FILE_DIFF_AT, f.diff_at);
    put_u64(p + EXT_FILE_MEDIUM_BYTES, f.medium_bytes);
    return b;
}

ExtBlock ext_range_block(const ExtRange& r) {
    ExtBlock b = start_block(EXT_KIND_RANGE);
    uint8_t* p = b.data();
    put_u32(p + EXT_RANGE_FIRST, r.first);
    put_u32(p + EXT_RANGE_COUNT, r.count);
    p[EXT_RANGE_KIND] = r.kind;
    p[EXT_RANGE_OUTCOME] = r.outcome;
    put_u32(p + EXT_RANGE_ERRNO, r.error);
    put_u64(p + EXT_RANGE_DIFF_AT, r.diff_at);
    return b;
}

ExtBlock ext_source_block(const ExtSource& s) {
    ExtBlock b = start_block(EXT_KIND_SOURCE);
    uint8_t* p = b.data();
    p[EXT_SOURCE_DIGEST_STATE] = s.digest_state;
    p[EXT_SOURCE_MD5_STATE] = s.md5_state;
    p[EXT_SOURCE_AGAINST_STATE] = s.against_state;
    put_u64(p + EXT_SOURCE_BYTES, s.bytes);
    // The digest is stored only in the state that vouches for it; in any other state its 32 bytes
    // stay zero.
    if (s.digest_state == EXT_DIGEST_TAKEN)
        std::memcpy(p + EXT_SOURCE_SHA256, s.sha256.data(), s.sha256.size());
    if (s.md5_state != EXT_MD5_NONE) std::memcpy(p + EXT_SOURCE_MD5, s.md5.data(), s.md5.size());
    put_u64(p + EXT_SOURCE_IMAGE_BYTES, s.image_bytes);
    put_u64(p + EXT_SOURCE_DIFF_SECTORS, s.diff_sectors);
    put_u64(p + EXT_SOURCE_DIFF_AT, s.diff_at);
    put_u32(p + EXT_SOURCE_VOLUME, s.volume_sectors);
    put_u32(p + EXT_SOURCE_BAD_SECTOR, s.bad_sector);
    return b;
}

bool ext_read_range(const uint8_t* p, ExtRange& r) {
    if (!is_kind(p, EXT_KIND_RANGE)) return false;
    r.first = get_u32(p + EXT_RANGE_FIRST);
    r.count = get_u32(p + EXT_RANGE_COUNT);
    r.kind = p[EXT_RANGE_KIND];
    r.outcome = p[EXT_RANGE_OUTCOME];
    r.error = get_u32(p + EXT_RANGE_ERRNO);
    r.diff_at = get_u64(p + EXT_RANGE_DIFF_AT);
    return true;
}

bool ext_read_source(const uint8_t* p, ExtSource& s) {
    if (!is_kind(p, EXT_KIND_SOURCE)) return false;
    s.digest_state = p[EXT_SOURCE_DIGEST_STATE];
    s.md5_state = p[EXT_SOURCE_MD5_STATE];
    s.against_state = p[EXT_SOURCE_AGAINST_STATE];
    s.bytes = get_u64(p + EXT_SOURCE_BYTES);
    // Both digests are copied whatever the states say. A block from ext_source_block holds zeros
    // where a digest was left out, so callers must look at the states before using the bytes.
    std::memcpy(s.sha256.data(), p + EXT_SOURCE_SHA256, s.sha256.size());
    std::memcpy(s.md5.data(), p + EXT_SOURCE_MD5, s.md5.size());
    s.image_bytes = get_u64(p + EXT_SOURCE_IMAGE_BYTES);
    s.diff_sectors = get_u64(p + EXT_SOURCE_DIFF_SECTORS);
    s.diff_at = get_u64(p + EXT_SOURCE_DIFF_AT);
    s.volume_sectors = get_u32(p + EXT_SOURCE_VOLUME);
    s.bad_sector = get_u32(p + EXT_SOURCE_BAD_SECTOR);
    return true;
}

// Cuts the name into pieces of at most 85 bytes: a 200-byte name gives pieces 0, 1 and 2 of 85, 85
// and 30 bytes. The cut goes by bytes, so a UTF-8 character may be split between two blocks and is
// whole again only after joining. The index bound keeps the 16-bit field from wrapping.
std::vector<ExtBlock> ext_name_blocks(int32_t number, const std::string& name) {
    std::vector<ExtBlock> out;
    for (size_t at = 0, index = 0; at < name.size() && index <= UINT16_MAX;
         at += EXT_NAME_PIECE_MAX, ++index) {
        size_t n = std::min(EXT_NAME_PIECE_MAX, name.size() - at);
        ExtBlock b = start_block(EXT_KIND_NAME);
        put_i32(b.data() + EXT_NAME_NUMBER, number);
        put_u16(b.data() + EXT_NAME_INDEX, uint16_t(index));
        b[EXT_NAME_LENGTH] = uint8_t(n);
        std::memcpy(b.data() + EXT_NAME_BYTES, name.data() + at, n);
        out.push_back(b);
    }
    return out;
}

std::vector<ExtBlock> ext_finding_blocks(uint32_t number, const ExtListFinding& f) {
    std::string text = f.list;
    // The NUL marks where the list's path ends and the finding's text begins; the reader splits at
    // the first one. It also makes the text at least one byte long, so a finding with two empty
    // strings still gets a block.
    text.push_back('\0');
    text += f.text;
    std::vector<ExtBlock> out;
    for (size_t at = 0, index = 0; at < text.size() && index <= UINT16_MAX;
         at += EXT_FIND_PIECE_MAX, ++index) {
        size_t n = std::min(EXT_FIND_PIECE_MAX, text.size() - at);
        ExtBlock b = start_block(EXT_KIND_LIST_FINDING);
        put_u32(b.data() + EXT_FIND_NUMBER, number);
        put_u16(b.data() + EXT_FIND_INDEX, uint16_t(index));
        // Kind and line are repeated in each piece, because the reader compares them with those of
        // piece 0 before it joins a piece.
        b[EXT_FIND_WHAT] = f.what;
        put_u32(b.data() + EXT_FIND_LINE, f.line);
        b[EXT_FIND_LENGTH] = uint8_t(n);
        std::memcpy(b.data() + EXT_FIND_BYTES, text.data() + at, n);
        out.push_back(b);
    }
    return out;
}

bool ext_read_totals(const uint8_t* p, ExtTotals& t) {
    if (!is_kind(p, EXT_KIND_TOTALS)) return false;
    t.total_size = get_u64(p + EXT_TOTAL_SIZE);
    t.check_size = get_u64(p + EXT_CHECK_SIZE);
    t.ok_size = get_u64(p + EXT_OK_SIZE);
    t.bad_size = get_u64(p + EXT_BAD_SIZE);
    t.not_open_size = get_u64(p + EXT_NOT_OPEN_SIZE);
    t.file_blocks = get_u32(p + EXT_FILE_BLOCKS);
    t.start = get_i64(p + EXT_START);
    t.end = get_i64(p + EXT_END);
    t.utc_offset = get_i16(p + EXT_UTC_OFFSET);
    t.run_bits = get_u16(p + EXT_RUN_BITS);
    t.file_system = p[EXT_FILE_SYSTEM];
    t.udf_revision = get_u16(p + EXT_UDF_REVISION);
    return true;
}

bool ext_read_file(const uint8_t* p, ExtFile& f) {
    if (!is_kind(p, EXT_KIND_FILE)) return false;
    f.number = get_i32(p + EXT_FILE_NUMBER);
    f.size = get_u64(p + EXT_FILE_SIZE);
    f.first_sector = get_u32(p + EXT_FILE_SECTOR);
    // Only the exact value 1 counts as a digest; any other byte is read as none.
    f.has_digest = p[EXT_FILE_HAS_DIGEST] == 1;
    f.list_state = p[EXT_FILE_LIST_STATE];
    // Clears what a reused struct may still hold from an earlier file.
    f.sha256.fill(0);
    if (f.has_digest) std::memcpy(f.sha256.data(), p + EXT_FILE_SHA256, SHA256_SIZE);
    f.bytes_read = get_u64(p + EXT_FILE_BYTES_READ);
    f.fail_sector = get_u32(p + EXT_FILE_FAIL_SECTOR);
    f.error = get_u32(p + EXT_FILE_ERRNO);
    f.milliseconds = get_u32(p + EXT_FILE_MILLISECONDS);
    f.diff_at = get_u64(p + EXT_FILE_DIFF_AT);
    f.medium_bytes = get_u64(p + EXT_FILE_MEDIUM_BYTES);
    return true;
}

Extension ext_parse(const uint8_t* bytes, size_t size, std::vector<int32_t>* numbers) {
    // Whole blocks only: a shorter piece at the end is not examined as a record.
    size_t blocks = size / EXT_BLOCK_SIZE;
    std::vector<int32_t> local;
    // Works on the caller's vector when there is one. It is filled before the extension is
    // checked, so the record numbers stay usable even when the extension is rejected.
    std::vector<int32_t>& nums = numbers ? *numbers : local;
    nums.clear();
    size_t at = 0;
    for (; at < blocks; ++at) {
        const uint8_t* b = bytes + at * EXT_BLOCK_SIZE;
        if (get_u16(b + REC_MARKER) != RECORD_MARKER) break;
        nums.push_back(get_i32(b + REC_NUMBER));
    }
    // With three records the extension starts at byte 288 (3 * 96). If no block follows the
    // records, ext_parse_after finds no totals block and returns an empty result.
    size_t done = at * EXT_BLOCK_SIZE;
    return ext_parse_after(nums, bytes + done, size - done);
}

Extension ext_parse_after(const std::vector<int32_t>& nums, const uint8_t* bytes, size_t size) {
    Extension ext;
    size_t blocks = size / EXT_BLOCK_SIZE;
    if (blocks == 0 || !ext_read_totals(bytes, ext.totals)) return {};
    size_t at = 1; // the totals block comes first
    // Checked before the file blocks are read, so the loop below cannot run past the buffer. At
    // least one block exists here, so blocks - at does not wrap.
    if (ext.totals.file_blocks != nums.size() || blocks - at < nums.size()) return {};
    ext.files.resize(nums.size());
    for (size_t i = 0; i < nums.size(); ++i, ++at) {
        if (!ext_read_file(bytes + at * EXT_BLOCK_SIZE, ext.files[i]) ||
            ext.files[i].number != nums[i])
            return {};
    }
    // Name blocks: the pieces of a name in index order, 0 first; a name with a gap is not used.
    std::map<int32_t, size_t> index_of;
    // emplace keeps the first entry, so when two records share a number, the name goes to the
    // earlier one.
    for (size_t i = 0; i < nums.size(); ++i) index_of.emplace(nums[i], i);
    ext.names.assign(nums.size(), std::string());
    // Wider than the stored 16-bit index, so after piece 65535 the count moves to 65536, which no
    // block can match, instead of starting over at 0.
    std::vector<uint32_t> next_piece(nums.size(), 0);
    std::vector<bool> broken(nums.size(), false);
    // Findings: a piece 0 opens one; each further piece must be the next of the finding just
    // opened, with its kind and line; anything else breaks it.
    struct Open {
        ExtListFinding f;
        uint32_t number = 0;
        uint32_t next = 0;
        bool whole = true;
    };
    std::map<uint32_t, Open> found;
    // Points into the map. Adding entries to a std::map does not move existing ones, so the
    // pointer stays valid while more findings are opened.
    Open* last = nullptr;
    for (; at < blocks; ++at) {
        const uint8_t* b = bytes + at * EXT_BLOCK_SIZE;
        if (get_u16(b + EXT_MARKER_AT) != EXT_MARKER) break;
        if (get_u16(b + EXT_KIND_AT) == EXT_KIND_LIST_FINDING) {
            uint32_t number = get_u32(b + EXT_FIND_NUMBER);
            uint16_t index = get_u16(b + EXT_FIND_INDEX);
            size_t len = b[EXT_FIND_LENGTH];
            const char* piece = reinterpret_cast<const char*>(b + EXT_FIND_BYTES);
            // The length comes from the file, so it is bounded before any copy: 17 + 79 = 96 ends
            // exactly at the block's edge.
            bool fits = len >= 1 && len <= EXT_FIND_PIECE_MAX;
            if (index == 0) {
                auto [it, fresh] = found.try_emplace(number);
                last = &it->second;
                if (!fresh) {
                    // Nothing sets whole back to true for this entry, so neither version of a
                    // repeated finding is reported.
                    last->whole = false; // a number given twice
                    continue;
                }
                last->number = number;
                last->f.what = b[EXT_FIND_WHAT];
                last->f.line = get_u32(b + EXT_FIND_LINE);
                last->whole = fits;
                if (fits) last->f.text.assign(piece, len);
                last->next = 1;
            } else if (last && last->number == number && last->next == index &&
                       last->f.what == b[EXT_FIND_WHAT] &&
                       last->f.line == get_u32(b + EXT_FIND_LINE) && fits) {
                last->f.text.append(piece, len);
                ++last->next;
            } else {
                auto it = found.find(number);
                if (it != found.end()) it->second.whole = false;
                // With no finding open, later pieces fail the test above as well until a new piece
                // 0 arrives.
                last = nullptr;
            }
            continue;
        }
        ExtRange range;
        if (ext_read_range(b, range)) {
            ext.ranges.push_back(range);
            continue;
        }
        // The first source block wins; a second one falls through to the name test below and is
        // passed over.
        if (!ext.has_source && ext_read_source(b, ext.source)) {
            ext.has_source = true;
            continue;
        }
        if (get_u16(b + EXT_KIND_AT) != EXT_KIND_NAME) continue;
        auto it = index_of.find(get_i32(b + EXT_NAME_NUMBER));
        size_t len = b[EXT_NAME_LENGTH];
        // A piece for an unknown record or with a bad length is skipped without being counted. If
        // piece 1 is skipped this way, piece 2 no longer matches next_piece and marks the name
        // broken.
        if (it == index_of.end() || len == 0 || len > EXT_NAME_PIECE_MAX) continue;
        size_t r = it->second;
        if (get_u16(b + EXT_NAME_INDEX) != next_piece[r]) {
            broken[r] = true;
            continue;
        }
        ++next_piece[r];
        ext.names[r].append(reinterpret_cast<const char*>(b + EXT_NAME_BYTES), len);
    }
    // Clearing waits until all blocks are read, because a piece may still be appended after a gap:
    // in the order 0, 2, 1, piece 2 breaks the name, yet piece 1 still matches and is added.
    for (size_t r = 0; r < nums.size(); ++r)
        if (broken[r]) ext.names[r].clear();
    // The map runs in ascending number, which gives the findings their order however they were
    // stored. One that is broken or has no NUL is dropped.
    for (auto& [number, open] : found) {
        size_t nul = open.f.text.find('\0');
        if (!open.whole || nul == std::string::npos) continue;
        ExtListFinding f = std::move(open.f);
        // The path is taken out before the erase, which removes it and the NUL and leaves only the
        // finding's own text.
        f.list = f.text.substr(0, nul);
        f.text.erase(0, nul + 1);
        ext.findings.push_back(std::move(f));
    }
    // Set last, so each early return above yields an Extension that is not present and holds no
    // half-read data.
    ext.present = true;
    return ext;
}

Extension ext_read_path(const std::string& path) {
    int fd = file_open_read(path.c_str());
    if (fd < 0) return {};
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(1 << 20);
    // Reads up to 1 MiB at a time until a read returns 0, and keeps the whole file in memory for
    // the parser.
    while (size_t got = file_read(fd, buf.data(), buf.size()))
        all.insert(all.end(), buf.begin(), buf.begin() + got);
    file_close(fd);
    // A file with nothing after the header has no extension, and the test also keeps the size
    // subtraction below from wrapping.
    if (all.size() <= RESULT_HEADER_SIZE) return {};
    return ext_parse(all.data() + RESULT_HEADER_SIZE, all.size() - RESULT_HEADER_SIZE);
}
