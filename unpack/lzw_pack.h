// The packer's side of the code stream: turns bytes into LZW codes that the decoder of
// unpack/lzw.h reads back exactly, with the end code and its padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the packer does once entry 16383 is defined.
enum class PackPolicy {
    freeze, // goes on with the full dictionary to the end
    reset,  // writes a reset code after the next data code and starts again from 258
};
// Measured on result files: see the packer's manual page.
constexpr PackPolicy PACK_DEFAULT_POLICY = PackPolicy::reset;

// Appends the code stream of data[0, n) to `out`. Every string stands for at most 4000 bytes.
void lzw_pack(const uint8_t* data, size_t n, std::vector<uint8_t>& out,
              PackPolicy policy = PACK_DEFAULT_POLICY);
