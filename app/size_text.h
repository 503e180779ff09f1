// Size notation: a byte count as a short text with a unit letter ("b", "k" of 1024 bytes, "M" of
// 1,048,576 bytes with at most one digit of 102,400-byte steps after the point).
#pragma once

#include <cstdint>

// The text lives in one static buffer that the next call overwrites; at most 12 characters.
const char* size_text(int32_t value);
