/*
 * Finds and changes directory records in an ISO 9660 image held as a string. Offsets are bytes
 * from the image's start, and the search result is what the field edits build on.
 */
#include "tests/support/iso_edit.h"

#include "platform/cd_host.h"
#include "platform/le.h"

constexpr size_t SECTOR = CD_SECTOR_SIZE;

size_t iso_record_of(const std::string& image, const std::string& name, bool utf16) {
    std::string id = name;
    if (utf16) {
        id.clear();
        // Puts a zero byte before each character, big-endian UTF-16 that is right for ASCII names
        // only.
        for (char c : name) id += std::string{'\0', c};
    }
    for (size_t at = image.find(id, 17 * SECTOR); at != std::string::npos;
         at = image.find(id, at + 1)) {
        if (at < 33) continue;
        size_t r = at - 33;
        auto u = [&](size_t o) { return uint8_t(image[r + o]); };
        // The name may also occur in file data, so the bytes before it must fit a record: a
        // matching identifier length, room for it, and no crossing of a sector's end.
        if (u(32) == id.size() && u(0) >= 33 + id.size() && r / SECTOR == (r + u(0) - 1) / SECTOR)
            return r;
    }
    return std::string::npos;
}

uint32_t iso_u32_at(const std::string& image, size_t at) {
    return get_u32(reinterpret_cast<const uint8_t*>(image.data() + at));
}

void iso_put_733(std::string& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // The value 0x800 becomes 00 08 00 00 00 00 08 00.
        image[at + i] = char(v >> (8 * i));
        image[at + 7 - i] = char(v >> (8 * i));
    }
}

std::string iso_split_in_two(std::string image, const std::string& name, uint32_t first_size,
                             int64_t second_moved_by) {
    size_t r = iso_record_of(image, name);
    if (r == std::string::npos) return {};
    size_t length = uint8_t(image[r]);
    std::string first = image.substr(r, length), second = first;
    uint32_t lba = iso_u32_at(first, 2), size = iso_u32_at(first, 10);
    iso_put_733(first, 10, first_size);
    first[25] = char(uint8_t(first[25]) | 0x80); // more extents follow
    // From sector 100, with 4096 bytes first and a move of 3, the second extent starts at 100 + 2
    // + 3 = 105.
    iso_put_733(second, 2, uint32_t(lba + first_size / SECTOR + second_moved_by));
    iso_put_733(second, 10, size - first_size);
    // The records after it shift by one record into the sector's padding.
    size_t sector_end = (r / SECTOR + 1) * SECTOR;
    // Drops the sector's last `length` bytes, so the image keeps its size; they must be padding.
    std::string rest = image.substr(r + length, sector_end - r - 2 * length);
    image.replace(r, sector_end - r, first + second + rest);
    return image;
}
