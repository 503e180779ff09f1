// The result file: a 2109-byte header, then 96-byte file records up to the end of the file. All
// integers are little-endian and unaligned; fields are read and written by offset.
#pragma once

#include <cstddef>
#include <cstdint>

// ResultHeader offsets and sizes.
constexpr size_t RESULT_HEADER_SIZE = 2109;
constexpr size_t HDR_VERSION = 0; // unsigned 32-bit; only 1 is accepted
constexpr size_t HDR_RESERVED = 4;
constexpr size_t HDR_START_TIME = 8; // time of day: minute, hour, hundredths, second
constexpr size_t HDR_END_TIME = 12;
constexpr size_t HDR_VOLUME_DESCRIPTOR = 16;
constexpr size_t VOLUME_DESCRIPTOR_SIZE = 2048;
constexpr size_t HDR_SCAN_FINISHED = 2064;
constexpr size_t HDR_FILE_COUNT = 2065; // signed 32-bit counters from here on, at odd offsets
constexpr size_t HDR_DIR_COUNT = 2069;
constexpr size_t HDR_TOTAL_SIZE = 2073;
constexpr size_t HDR_CHECK_FILE_COUNT = 2077;
constexpr size_t HDR_CHECK_SIZE = 2081;
constexpr size_t HDR_OK_COUNT = 2085;
constexpr size_t HDR_OK_SIZE = 2089;
constexpr size_t HDR_BAD_COUNT = 2093;
constexpr size_t HDR_BAD_SIZE = 2097;
constexpr size_t HDR_NOT_OPEN_COUNT = 2101;
constexpr size_t HDR_NOT_OPEN_SIZE = 2105;
constexpr uint32_t RESULT_VERSION = 1;

// Time-of-day bytes inside a 4-byte time field.
constexpr size_t TIME_MINUTE = 0;
constexpr size_t TIME_HOUR = 1;
constexpr size_t TIME_HUNDREDTHS = 2;
constexpr size_t TIME_SECOND = 3;

// Fields of the ISO 9660 primary volume descriptor, as offsets inside the descriptor.
constexpr size_t PVD_VOLUME_ID = 40;
constexpr size_t PVD_VOLUME_ID_SIZE = 32;
constexpr size_t PVD_PREPARER_ID = 446;
constexpr size_t PVD_PREPARER_ID_SIZE = 128;
constexpr size_t PVD_CREATION_DATE = 813;
constexpr size_t PVD_DATE_SIZE = 17;

struct ResultHeader {
    uint8_t bytes[RESULT_HEADER_SIZE];
};

inline const uint8_t* header_field(const ResultHeader& h, size_t offset) {
    return h.bytes + offset;
}
inline const uint8_t* header_pvd_field(const ResultHeader& h, size_t pvd_offset) {
    return h.bytes + HDR_VOLUME_DESCRIPTOR + pvd_offset;
}
// Whether the header holds a primary volume descriptor (type 1, "CD001"); a folder that is no
// disc's mount point gives none.
bool header_has_descriptor(const ResultHeader& h);
int32_t header_i32(const ResultHeader& h, size_t offset);
uint32_t header_u32(const ResultHeader& h, size_t offset);
void header_put_i32(ResultHeader& h, size_t offset, int32_t value);
void header_put_u32(ResultHeader& h, size_t offset, uint32_t value);

// FileRecord offsets and sizes.
constexpr size_t RECORD_SIZE = 96;
constexpr size_t REC_MARKER = 0;
constexpr size_t REC_NUMBER = 2;
constexpr size_t REC_PATH = 6;
constexpr size_t RECORD_PATH_SIZE = 80;
constexpr size_t REC_SIZE = 86;
constexpr size_t REC_FLAGS = 90;
constexpr size_t REC_LINK = 92;
constexpr uint16_t RECORD_MARKER = 0xFFAA;

// Record flags.
constexpr uint16_t FR_ERROR_CODE = 0x000F;
constexpr uint16_t FR_NOT_OPEN = 0x0010;
constexpr uint16_t FR_BAD = 0x0400;
constexpr uint16_t FR_DRIVE_LOST = 0x0800;
constexpr uint16_t FR_STOPPED = 0x2000;
constexpr uint16_t FR_TESTED = 0x4000;

// One record in memory. `path` may lack a NUL when the file held none: read it with a bound of
// RECORD_PATH_SIZE. `link` chains records in memory and is stored as four zero bytes.
struct FileRecord {
    uint16_t marker;
    int32_t number;
    char path[RECORD_PATH_SIZE];
    int32_t size;
    uint16_t flags;
    FileRecord* link;
};

void record_decode(const uint8_t bytes[RECORD_SIZE], FileRecord& rec);
void record_encode(const FileRecord& rec, uint8_t bytes[RECORD_SIZE]);
