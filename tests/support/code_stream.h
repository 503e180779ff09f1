// Hand-made code streams: codes packed at the widths the decoder reads them with.
#pragma once

#include <cstdint>
#include <vector>

// The width of the k-th code after the start or a reset (k from 1).
int code_width_of(int k);

// Packs codes most significant bit first, the count restarting after each reset code (256).
// With `padding`, the last byte is filled with zero bits and two zero bytes follow.
std::vector<uint8_t> code_stream(const std::vector<uint16_t>& codes, bool padding = true);
