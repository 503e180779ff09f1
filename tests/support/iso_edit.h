// Test support for the ISO 9660 reader: finding directory records in an image held in memory and
// editing their fields byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The offset of the directory record whose identifier is `name` (with `utf16`, as a Joliet
// record spells it), searched from sector 17 on; npos when there is none.
size_t iso_record_of(const std::string& image, const std::string& name, bool utf16 = false);
uint32_t iso_u32_at(const std::string& image, size_t at);
// Writes a both-endian 32-bit field.
void iso_put_733(std::string& image, size_t at, uint32_t v);
// The image with the file `name` (recorded in one extent) recorded in two: `first_size` bytes in
// its first extent, the rest in a second extent that starts `second_moved_by` sectors after the
// end of the first.
std::string iso_split_in_two(std::string image, const std::string& name, uint32_t first_size,
                             int64_t second_moved_by);
