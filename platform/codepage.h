// Text from the host's UTF-8 into the single-byte code page 437 of result files.
#pragma once

#include <string>
#include <string_view>

// Converts UTF-8 text to code page 437. A character that the code page lacks, and every byte that
// is not valid UTF-8, becomes '?'.
std::string utf8_to_cp437(std::string_view text);
