/*
 * Edits finished UDF images held as byte strings. One entry point moves the volume recognition
 * sequence to sector 16. The other finds two file identifier descriptors by scanning the bytes,
 * gives one the other's entry address and renews its tag. Both work on their own copy of the image
 * and return it, or an empty string when what they look for is absent.
 */
#include "tests/support/udf_edit.h"

#include "platform/le.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t SECTOR = 2048;
constexpr size_t VRS_FIRST = 16;
constexpr size_t VRS_MAX = 64; // sectors looked through

// Descriptor tag and file identifier descriptor fields.
constexpr size_t TAG_ID = 0;
constexpr size_t TAG_CHECKSUM = 4;
constexpr size_t TAG_CRC = 8;
constexpr size_t TAG_CRC_LENGTH = 10;
constexpr size_t TAG_SIZE = 16;
constexpr uint16_t TAG_FILE_IDENTIFIER = 257;
constexpr size_t FID_NAME_LENGTH = 19;
constexpr size_t FID_ICB = 20; // long allocation descriptor, 16 bytes
constexpr size_t FID_ICB_SIZE = 16;
constexpr size_t FID_IMPL_LENGTH = 36;
constexpr size_t FID_IMPL = 38;

uint8_t* at(std::string& image, size_t offset) {
    return reinterpret_cast<uint8_t*>(image.data()) + offset;
}

uint8_t tag_sum(const uint8_t* tag) {
    uint8_t sum = 0;
    for (size_t i = 0; i < TAG_SIZE; ++i)
        if (i != TAG_CHECKSUM) sum = uint8_t(sum + tag[i]);
    return sum;
}

// CRC-CCITT (x^16 + x^12 + x^5 + 1), initial 0, most significant bit first.
uint16_t crc_itu(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The offset of the file identifier descriptor of `name`; npos when none.
size_t fid_of(std::string& image, const std::string& name) {
    // No folder structure is followed: offsets that are multiples of four are tried, and a tag
    // with the right number and checksum counts as an identifier. The first match wins, so a name
    // present in two folders gives the earlier one.
    for (size_t off = 0; off + FID_IMPL + name.size() + 1 <= image.size(); off += 4) {
        const uint8_t* p = at(image, off);
        if (get_u16(p + TAG_ID) != TAG_FILE_IDENTIFIER || tag_sum(p) != p[TAG_CHECKSUM]) continue;
        size_t id = FID_IMPL + get_u16(p + FID_IMPL_LENGTH);
        // The recorded length includes the compression byte, so "a.txt" is stored as 6.
        if (p[FID_NAME_LENGTH] != name.size() + 1 || off + id + name.size() + 1 > image.size())
            continue;
        if (p[id] == 8 && std::memcmp(p + id + 1, name.data(), name.size()) == 0) return off;
    }
    return std::string::npos;
}

} // namespace

std::string udf_only(std::string image) {
    size_t bea = 0, tea = 0;
    for (size_t s = VRS_FIRST; s < VRS_FIRST + VRS_MAX && (s + 1) * SECTOR <= image.size(); ++s) {
        const char* id = image.data() + s * SECTOR + 1;
        if (!bea && std::memcmp(id, "BEA01", 5) == 0) bea = s;
        if (bea && std::memcmp(id, "TEA01", 5) == 0) {
            tea = s;
            break;
        }
    }
    if (!bea || !tea) return {};
    size_t n = tea - bea + 1;
    std::string sequence = image.substr(bea * SECTOR, n * SECTOR);
    // The sequence was copied out first because this clears its old place too. With BEA01 at
    // sector 18 and TEA01 at 20, sectors 16 to 20 are zeroed and three sectors go back to 16 to
    // 18.
    std::memset(image.data() + VRS_FIRST * SECTOR, 0, (tea + 1 - VRS_FIRST) * SECTOR);
    image.replace(VRS_FIRST * SECTOR, n * SECTOR, sequence);
    return image;
}

std::string udf_link(std::string image, const std::string& name, const std::string& target) {
    size_t from = fid_of(image, name), to = fid_of(image, target);
    if (from == std::string::npos || to == std::string::npos) return {};
    uint8_t* p = at(image, from);
    std::memcpy(p + FID_ICB, at(image, to) + FID_ICB, FID_ICB_SIZE);
    // The CRC comes first: the checksum covers the tag bytes that hold it.
    put_u16(p + TAG_CRC, crc_itu(p + TAG_SIZE, get_u16(p + TAG_CRC_LENGTH)));
    p[TAG_CHECKSUM] = tag_sum(p);
    return image;
}
