// Text between the host's UTF-8 and the single-byte code page 437 of result files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Converts UTF-8 text to code page 437. A character that the code page lacks, and every byte that
// is not valid UTF-8, becomes '?'.
std::string utf8_to_cp437(std::string_view text);
// Converts code page 437 text to UTF-8: every byte is a character (bytes below 0x80 stay as they
// are, control bytes included).
std::string cp437_to_utf8(std::string_view text);
// Appends the character `c` (a Unicode scalar value, at most 0x10FFFF) to `out` in UTF-8.
void utf8_append(std::string& out, uint32_t c);
