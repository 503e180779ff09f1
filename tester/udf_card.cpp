#include "tester/udf_card.h"

#include "cdrom/cd_drive.h"
#include "platform/codepage.h"
#include "platform/le.h"
#include "result/result_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ISO 9660 primary volume descriptor fields besides those of result/result_file.h.
constexpr size_t PVD_TYPE = 0;
constexpr size_t PVD_STANDARD_ID = 1;
constexpr size_t PVD_DESCRIPTOR_VERSION = 6;
constexpr size_t PVD_SYSTEM_ID = 8;       // 32 bytes
constexpr size_t PVD_VOLUME_SPACE = 80;   // both-endian 32-bit
constexpr size_t PVD_SET_SIZE = 120;      // both-endian 16-bit
constexpr size_t PVD_SEQUENCE = 124;      // both-endian 16-bit
constexpr size_t PVD_BLOCK_SIZE = 128;    // both-endian 16-bit
constexpr size_t PVD_VOLUME_SET_ID = 190; // 128 bytes; publisher, preparer, application follow
constexpr size_t PVD_TEXT_END = 813;      // the file identifiers end where the dates begin
constexpr size_t PVD_FILE_STRUCTURE = 881;
constexpr size_t DATE_DIGITS = 16;

// UDF descriptor tag: identifier, checksum over bytes 0-3 and 5-15, location.
constexpr size_t TAG_ID = 0;
constexpr size_t TAG_CHECKSUM = 4;
constexpr size_t TAG_SIZE = 16;
constexpr size_t TAG_LOCATION = 12;
constexpr uint16_t TAG_PRIMARY_VD = 1;
constexpr uint16_t TAG_ANCHOR = 2;
constexpr size_t ANCHOR_MAIN_LENGTH = 16; // the main descriptor sequence's extent
constexpr size_t ANCHOR_MAIN_LOCATION = 20;
constexpr uint32_t ANCHOR_SECTOR = 256;
constexpr uint32_t SEQUENCE_MAX = 32; // sectors of the sequence looked through

// ISO 9660 stores such numbers twice, little-endian then big-endian: 2048 becomes 00 08 08 00.
void put_both16(uint8_t* p, uint16_t v) {
    put_u16(p, v);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void put_both32(uint8_t* p, uint32_t v) {
    put_u32(p, v);
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(v >> (24 - 8 * i));
}

// Pads with spaces and adds no NUL; text longer than the field is cut at `size` bytes.
void put_text(uint8_t* p, size_t size, const std::string& text) {
    std::memset(p, ' ', size);
    std::memcpy(p, text.data(), std::min(size, text.size()));
}

// The sum wraps at 256 and leaves out its own byte. Comparing the location as well rejects an
// intact descriptor that was copied from another sector. The descriptor's CRC is not checked here.
bool tag_is(const uint8_t* sector, uint16_t id, uint32_t location) {
    uint8_t sum = 0;
    for (size_t i = 0; i < TAG_SIZE; ++i)
        if (i != TAG_CHECKSUM) sum = uint8_t(sum + sector[i]);
    return sum == sector[TAG_CHECKSUM] && get_u16(sector + TAG_ID) == id &&
           get_u32(sector + TAG_LOCATION) == location;
}

} // namespace

void udf_card_date(const UdfTimestamp& t, uint8_t out[PVD_DATE_SIZE]) {
    std::memset(out, '0', DATE_DIGITS);
    out[DATE_DIGITS] = 0;
    // These limits also keep the printed text at exactly 16 digits, so it fits `digits` with its
    // NUL. Second 60 is let through as a leap second.
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour > 23 || t.minute > 59 || t.second > 60 || t.centiseconds > 99)
        return;
    char digits[DATE_DIGITS + 1];
    std::snprintf(digits, sizeof digits, "%04d%02u%02u%02u%02u%02u%02u", int(t.year),
                  unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                  unsigned(t.second), unsigned(t.centiseconds));
    std::memcpy(out, digits, DATE_DIGITS);
    // ISO 9660 counts the offset in quarter hours from -48 (UTC-12) to +52 (UTC+13); an offset
    // not known, or outside that range, is written as UTC.
    int quarters = t.utc_offset / 15;
    // The byte is signed in two's complement: -300 minutes gives -20, stored as 236. Otherwise the
    // 0 set above stays.
    if (t.offset_known && quarters >= -48 && quarters <= 52) out[DATE_DIGITS] = uint8_t(quarters);
}

void udf_card(const UdfVolume& v, uint8_t out[CD_SECTOR_SIZE]) {
    std::memset(out, 0, CD_SECTOR_SIZE);
    out[PVD_TYPE] = 1;
    std::memcpy(out + PVD_STANDARD_ID, "CD001", 5);
    out[PVD_DESCRIPTOR_VERSION] = 1;
    std::memset(out + PVD_SYSTEM_ID, ' ', PVD_VOLUME_ID - PVD_SYSTEM_ID);
    put_text(out + PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE, utf8_to_cp437(v.label));
    put_both32(out + PVD_VOLUME_SPACE, v.last_sector + 1);
    put_both16(out + PVD_SET_SIZE, 1);
    put_both16(out + PVD_SEQUENCE, 1);
    put_both16(out + PVD_BLOCK_SIZE, CD_SECTOR_SIZE);
    // Blanks every text field up to the dates, so the preparer has to be written after it.
    std::memset(out + PVD_VOLUME_SET_ID, ' ', PVD_TEXT_END - PVD_VOLUME_SET_ID);
    put_text(out + PVD_PREPARER_ID, PVD_PREPARER_ID_SIZE, utf8_to_cp437(v.maker));
    udf_card_date(v.recorded, out + PVD_CREATION_DATE);
    UdfTimestamp unset;
    // The three dates after creation, at 830, 847 and 864, each 17 bytes long.
    for (size_t date = PVD_CREATION_DATE + PVD_DATE_SIZE; date < PVD_FILE_STRUCTURE;
         date += PVD_DATE_SIZE)
        udf_card_date(unset, out + date);
    out[PVD_FILE_STRUCTURE] = 1;
}

bool udf_identity(const IsoBlockRead& read, uint64_t medium_sectors, uint32_t& checksum) {
    uint8_t sector[CD_SECTOR_SIZE];
    std::vector<uint32_t> places{ANCHOR_SECTOR};
    // Both size checks keep the places distinct and past sector 256: 1000 sectors give 256, 999
    // and 743, while 513 give only 256 and 512.
    if (medium_sectors > ANCHOR_SECTOR + 1) places.push_back(uint32_t(medium_sectors - 1));
    if (medium_sectors > 2 * ANCHOR_SECTOR + 1)
        places.push_back(uint32_t(medium_sectors - 1 - ANCHOR_SECTOR));
    for (uint32_t at : places) {
        if (read(at, 1, sector) != 1 || !tag_is(sector, TAG_ANCHOR, at)) continue;
        // The fallback, kept when the sequence breaks off or holds no primary descriptor. The
        // extent must be taken out now, because the loop reads into the same buffer.
        checksum = cd_sector_checksum(sector);
        uint32_t first = get_u32(sector + ANCHOR_MAIN_LOCATION);
        uint32_t count =
            std::min<uint32_t>(get_u32(sector + ANCHOR_MAIN_LENGTH) / CD_SECTOR_SIZE, SEQUENCE_MAX);
        // Counting by the difference from `first` keeps the limit right even if a damaged anchor
        // makes `s` wrap past 32 bits.
        for (uint32_t s = first; s - first < count; ++s) {
            if (read(s, 1, sector) != 1) break;
            if (tag_is(sector, TAG_PRIMARY_VD, s)) {
                checksum = cd_sector_checksum(sector);
                break;
            }
        }
        return true;
    }
    return false;
}
