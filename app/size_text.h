// Size notation: a byte count as a short text with a unit letter ("b", "k" of 1024 bytes, "M" of
// 1,048,576 bytes with at most one digit of 102,400-byte steps after the point).
#pragma once

#include <cstdint>

// The text lives in one static buffer that the next call of either function overwrites. A 32-bit
// count gives at most 12 characters; a negative one is shown in bytes.
const char* size_text(int32_t value);
// The same rules for a 64-bit size (the result file's extension): at most 17 characters.
const char* size_text_u64(uint64_t value);
