// The result file's extension: 96-byte blocks after the last record that carry what the records'
// 32-bit fields cannot (true 64-bit sizes, each file's first sector, digest, read figures and full
// name) and the run's dates. A reader of records never sees it: it stops at the first block whose
// marker is not the record marker. Blocks: one totals block, then one file block per record in
// record order, then name blocks and the checksum lists' findings; a block of an unknown kind is
// passed over.
#pragma once

#include "result/result_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t EXT_BLOCK_SIZE = 96; // the size of a record
constexpr uint16_t EXT_MARKER = 0xFFAB;
constexpr size_t EXT_MARKER_AT = 0; // unsigned 16-bit
constexpr size_t EXT_KIND_AT = 2;   // unsigned 16-bit
constexpr uint16_t EXT_KIND_TOTALS = 1;
constexpr uint16_t EXT_KIND_FILE = 2;
constexpr uint16_t EXT_KIND_NAME = 3;
constexpr uint16_t EXT_KIND_LIST_FINDING = 4;
constexpr uint16_t EXT_KIND_RANGE = 5;
constexpr uint16_t EXT_KIND_SOURCE = 6;

// Totals block (kind 1): the header's byte sums at full width, and the run's dates.
constexpr size_t EXT_TOTAL_SIZE = 4; // unsigned 64-bit each, the header's meaning
constexpr size_t EXT_CHECK_SIZE = 12;
constexpr size_t EXT_OK_SIZE = 20;
constexpr size_t EXT_BAD_SIZE = 28;
constexpr size_t EXT_NOT_OPEN_SIZE = 36;
constexpr size_t EXT_FILE_BLOCKS = 44; // unsigned 32-bit: the file blocks that follow
constexpr size_t EXT_START = 48;       // signed 64-bit, seconds since 1970-01-01 UTC; 0 unknown
constexpr size_t EXT_END = 56;         // signed 64-bit, kept up to date with the header
constexpr size_t EXT_UTC_OFFSET = 64;  // signed 16-bit, minutes east of UTC at the start
constexpr size_t EXT_RUN_BITS = 66;    // unsigned 16-bit, EXT_RUN_*
constexpr uint16_t EXT_RUN_TO_END = 0x0001;
constexpr uint16_t EXT_RUN_SIGNAL = 0x0002;
constexpr uint16_t EXT_RUN_LOST_DRIVE = 0x0004;
constexpr uint16_t EXT_RUN_SCAN_ONLY = 0x0008; // a scan only (-n): no file was to be tested
constexpr size_t EXT_FILE_SYSTEM = 68;         // unsigned 8-bit, EXT_FS_*: the tree the run read
constexpr size_t EXT_UDF_REVISION = 70;        // unsigned 16-bit: the UDF revision (0x0250), else 0
constexpr uint8_t EXT_FS_UNKNOWN = 0;          // a folder, or a tester that did not tell
constexpr uint8_t EXT_FS_ISO9660 = 1;
constexpr uint8_t EXT_FS_UDF = 2;

// File block (kind 2).
constexpr size_t EXT_FILE_NUMBER = 4;        // signed 32-bit: the record's number
constexpr size_t EXT_FILE_SIZE = 8;          // unsigned 64-bit
constexpr size_t EXT_FILE_SECTOR = 16;       // unsigned 32-bit: first sector of its data
constexpr size_t EXT_FILE_HAS_DIGEST = 20;   // 1: the SHA-256 below is of every byte of the file
constexpr size_t EXT_FILE_LIST_STATE = 21;   // EXT_LIST_*
constexpr size_t EXT_FILE_SHA256 = 24;       // 32 bytes
constexpr size_t EXT_FILE_BYTES_READ = 56;   // unsigned 64-bit: read without error
constexpr size_t EXT_FILE_FAIL_SECTOR = 64;  // unsigned 32-bit: sector of the first failed read
constexpr size_t EXT_FILE_ERRNO = 68;        // unsigned 32-bit: errno of that failure, 0 none
constexpr size_t EXT_FILE_MILLISECONDS = 72; // unsigned 32-bit: time spent reading the file
constexpr size_t EXT_FILE_DIFF_AT = 76; // unsigned 64-bit: first byte that differs from the image
// Unsigned 64-bit: the bytes the file's data takes on the medium in its extents (a compressed
// file's stored bytes); 0 not known (a folder, an older tester) or none recorded.
constexpr size_t EXT_FILE_MEDIUM_BYTES = 84;
constexpr uint64_t EXT_NO_BYTE = UINT64_MAX;
constexpr uint32_t EXT_NO_SECTOR = 0xFFFFFFFF;
constexpr uint8_t EXT_LIST_NONE = 0;     // named in no checksum list
constexpr uint8_t EXT_LIST_MATCHED = 1;  // matched every list that names it
constexpr uint8_t EXT_LIST_MISMATCH = 2; // a list disagrees
constexpr uint8_t EXT_LIST_UNREAD = 3;   // named, but not read to its end
constexpr uint8_t EXT_LIST_DIFFERS = 4;  // differs from the image it was tested against
constexpr size_t SHA256_SIZE = 32;

// Name block (kind 3): a piece of a file's path below the root, UTF-8, '/' between folders.
constexpr size_t EXT_NAME_NUMBER = 4;  // signed 32-bit: the record's number
constexpr size_t EXT_NAME_INDEX = 8;   // unsigned 16-bit: the piece's index, from 0
constexpr size_t EXT_NAME_LENGTH = 10; // unsigned 8-bit: 1 to EXT_NAME_PIECE_MAX
constexpr size_t EXT_NAME_BYTES = 11;
constexpr size_t EXT_NAME_PIECE_MAX = EXT_BLOCK_SIZE - EXT_NAME_BYTES; // 85

// List finding block (kind 4): a piece of what a checksum list said that the disc does not bear
// out. The finding's text is the list's path below the root (UTF-8, '/' between folders), a NUL
// byte, then the name as listed (EXT_FIND_MISSING) or the line's bytes without its line end
// (EXT_FIND_NOT_UNDERSTOOD); the pieces of one finding follow one another.
constexpr size_t EXT_FIND_NUMBER = 4;  // unsigned 32-bit: the finding's index, from 0
constexpr size_t EXT_FIND_INDEX = 8;   // unsigned 16-bit: the piece's index, from 0
constexpr size_t EXT_FIND_WHAT = 10;   // unsigned 8-bit: EXT_FIND_MISSING or _NOT_UNDERSTOOD
constexpr size_t EXT_FIND_LINE = 12;   // unsigned 32-bit: the line's number in the list, from 1
constexpr size_t EXT_FIND_LENGTH = 16; // unsigned 8-bit: 1 to EXT_FIND_PIECE_MAX
constexpr size_t EXT_FIND_BYTES = 17;
constexpr size_t EXT_FIND_PIECE_MAX = EXT_BLOCK_SIZE - EXT_FIND_BYTES; // 79
constexpr uint8_t EXT_FIND_MISSING = 1;        // a listed file the disc lacks
constexpr uint8_t EXT_FIND_NOT_UNDERSTOOD = 2; // a list line not understood

struct ExtListFinding {
    uint8_t what = EXT_FIND_MISSING;
    uint32_t line = 0;
    std::string list; // the list's path below the root
    std::string text; // the name as listed, or the line's bytes
};

// Range block (kind 5): sectors that no file holds, of one kind and one outcome, in order.
constexpr size_t EXT_RANGE_FIRST = 4;    // unsigned 32-bit: first sector
constexpr size_t EXT_RANGE_COUNT = 8;    // unsigned 32-bit: sectors
constexpr size_t EXT_RANGE_KIND = 12;    // EXT_AREA_*
constexpr size_t EXT_RANGE_OUTCOME = 13; // EXT_RANGE_*
constexpr size_t EXT_RANGE_ERRNO = 16;   // unsigned 32-bit: unreadable: the errno
constexpr size_t EXT_RANGE_DIFF_AT = 20; // unsigned 64-bit: differs: its first byte that differs
constexpr uint8_t EXT_AREA_UNKNOWN = 0;
constexpr uint8_t EXT_AREA_SYSTEM = 1;      // sectors 0-15
constexpr uint8_t EXT_AREA_DESCRIPTORS = 2; // volume descriptors and path tables
constexpr uint8_t EXT_AREA_FOLDERS = 3;
constexpr uint8_t EXT_AREA_BOOT_CATALOG = 4;
constexpr uint8_t EXT_AREA_BOOT_IMAGE = 5;
constexpr uint8_t EXT_AREA_GAP = 6;          // inside the volume, held by nothing known
constexpr uint8_t EXT_AREA_AFTER_VOLUME = 7; // after the volume's end
constexpr uint8_t EXT_RANGE_READ = 0;
constexpr uint8_t EXT_RANGE_UNREADABLE = 1;
constexpr uint8_t EXT_RANGE_DIFFERS = 2;

// Source block (kind 6): the whole source as the sweep of every sector read it, at most one.
constexpr size_t EXT_SOURCE_DIGEST_STATE = 4;  // EXT_DIGEST_*
constexpr size_t EXT_SOURCE_MD5_STATE = 5;     // EXT_MD5_*
constexpr size_t EXT_SOURCE_AGAINST_STATE = 6; // EXT_AGAINST_*
constexpr size_t EXT_SOURCE_BYTES = 8;         // unsigned 64-bit: read from byte 0 up to here
constexpr size_t EXT_SOURCE_SHA256 = 16;       // 32 bytes, EXT_DIGEST_TAKEN only
constexpr size_t EXT_SOURCE_MD5 = 48;          // 16 bytes: the implanted MD5
constexpr size_t EXT_SOURCE_IMAGE_BYTES = 64;  // unsigned 64-bit: the image's size
constexpr size_t EXT_SOURCE_DIFF_SECTORS = 72; // unsigned 64-bit: sectors that differ
constexpr size_t EXT_SOURCE_DIFF_AT = 80;      // unsigned 64-bit: first byte that differs
constexpr size_t EXT_SOURCE_VOLUME = 88;       // unsigned 32-bit: the volume's sectors
constexpr size_t EXT_SOURCE_BAD_SECTOR = 92;   // unsigned 32-bit: first sector not read
constexpr uint8_t EXT_DIGEST_TAKEN = 1;
constexpr uint8_t EXT_DIGEST_UNREAD = 2;   // a sector could not be read
constexpr uint8_t EXT_DIGEST_STOPPED = 3;  // the test stopped before the end
constexpr uint8_t EXT_DIGEST_LEFT_OUT = 4; // --no-digest
constexpr uint8_t EXT_MD5_NONE = 0;
constexpr uint8_t EXT_MD5_MATCHED = 1;
constexpr uint8_t EXT_MD5_DIFFERS = 2;
constexpr uint8_t EXT_MD5_INCOMPLETE = 3;
constexpr uint8_t EXT_AGAINST_NONE = 0;
constexpr uint8_t EXT_AGAINST_EQUAL = 1;
constexpr uint8_t EXT_AGAINST_DIFFERS = 2;
constexpr uint8_t EXT_AGAINST_LARGER = 3;  // the image is larger than the source
constexpr uint8_t EXT_AGAINST_SMALLER = 4; // the image is smaller than the source's volume
constexpr uint8_t EXT_AGAINST_INCOMPLETE = 5;

struct ExtRange {
    uint32_t first = 0;
    uint32_t count = 0;
    uint8_t kind = EXT_AREA_UNKNOWN;
    uint8_t outcome = EXT_RANGE_READ;
    uint32_t error = 0;
    uint64_t diff_at = EXT_NO_BYTE;
};

struct ExtSource {
    uint8_t digest_state = 0;
    uint8_t md5_state = EXT_MD5_NONE;
    uint8_t against_state = EXT_AGAINST_NONE;
    uint64_t bytes = 0;
    std::array<uint8_t, 32> sha256{};
    std::array<uint8_t, 16> md5{};
    uint64_t image_bytes = 0;
    uint64_t diff_sectors = 0;
    uint64_t diff_at = EXT_NO_BYTE;
    uint32_t volume_sectors = 0;
    uint32_t bad_sector = EXT_NO_SECTOR;
};

struct ExtTotals {
    uint64_t total_size = 0;
    uint64_t check_size = 0;
    uint64_t ok_size = 0;
    uint64_t bad_size = 0;
    uint64_t not_open_size = 0;
    uint32_t file_blocks = 0;
    int64_t start = 0;
    int64_t end = 0;
    int16_t utc_offset = 0; // minutes
    uint16_t run_bits = 0;
    uint8_t file_system = EXT_FS_UNKNOWN;
    uint16_t udf_revision = 0;
};

struct ExtFile {
    int32_t number = 0;
    uint64_t size = 0;
    uint32_t first_sector = EXT_NO_SECTOR;
    bool has_digest = false;
    uint8_t list_state = EXT_LIST_NONE;
    std::array<uint8_t, SHA256_SIZE> sha256{};
    uint64_t bytes_read = 0;
    uint32_t fail_sector = EXT_NO_SECTOR;
    uint32_t error = 0;
    uint32_t milliseconds = 0;
    uint64_t diff_at = EXT_NO_BYTE; // EXT_LIST_DIFFERS: the file's first byte that differs
    uint64_t medium_bytes = 0;      // its data's bytes on the medium; 0 not known
};

using ExtBlock = std::array<uint8_t, EXT_BLOCK_SIZE>;

ExtBlock ext_totals_block(const ExtTotals& totals);
ExtBlock ext_file_block(const ExtFile& file);
ExtBlock ext_range_block(const ExtRange& range);
ExtBlock ext_source_block(const ExtSource& source);
// The name blocks of record `number` for `name` (empty: none).
std::vector<ExtBlock> ext_name_blocks(int32_t number, const std::string& name);
// The blocks of finding `number` (its index among the findings, from 0).
std::vector<ExtBlock> ext_finding_blocks(uint32_t number, const ExtListFinding& finding);

// Decoders of single blocks: false when the marker or the kind is not theirs.
bool ext_read_totals(const uint8_t block[EXT_BLOCK_SIZE], ExtTotals& out);
bool ext_read_file(const uint8_t block[EXT_BLOCK_SIZE], ExtFile& out);
bool ext_read_range(const uint8_t block[EXT_BLOCK_SIZE], ExtRange& out);
bool ext_read_source(const uint8_t block[EXT_BLOCK_SIZE], ExtSource& out);

// The extension of a result file as a reader sees it.
struct Extension {
    bool present = false; // there and whole; otherwise the rest is empty
    ExtTotals totals;
    std::vector<ExtFile> files;           // one per record, in record order
    std::vector<std::string> names;       // per record: its full name, "" where none is given
    std::vector<ExtListFinding> findings; // in the order of their numbers; only whole ones
    std::vector<ExtRange> ranges;         // in the order stored
    bool has_source = false;
    ExtSource source;
};

// Reads the extension from the bytes that follow the header: `records` is every byte from file
// offset RESULT_HEADER_SIZE to the end. `numbers` gets the records' numbers in file order (the
// records end at the first block that is not a record). The extension counts only when it is
// whole: a totals block first, its count of file blocks equal to the number of records, and
// every file block naming its record in order.
Extension ext_parse(const uint8_t* records, size_t size, std::vector<int32_t>* numbers = nullptr);
// The same when the records were read already: `numbers` are their numbers in file order, and
// `after` holds every byte from the first block that is not a record to the end of the file.
Extension ext_parse_after(const std::vector<int32_t>& numbers, const uint8_t* after, size_t size);
// Reads the file at `path` (a plain result file) from its header on; a file that cannot be read
// has no extension.
Extension ext_read_path(const std::string& path);
