// The LZW decoder of the compressed result file: codes of 9 to 14 bits, most significant bit
// first, a dictionary of up to 16383 entries, a reset code and an end code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t CODE_RESET = 256;      // back to an empty dictionary and 9-bit codes
constexpr uint16_t CODE_END = 257;        // the end of the data
constexpr uint16_t FIRST_FREE_CODE = 258; // the first dictionary entry after the start or a reset
constexpr int MIN_CODE_BITS = 9;
constexpr int MAX_CODE_BITS = 14;
constexpr uint16_t LAST_ENTRY = (1u << MAX_CODE_BITS) - 1; // 16383, the largest entry
constexpr size_t LZW_TABLE_SIZE = 18041;
constexpr size_t DECODE_STACK_SIZE = 4000; // and so the longest string a code may stand for

enum class LzwStatus {
    ok,
    no_memory,       // the tables could not be obtained
    string_too_long, // a code stands for more than DECODE_STACK_SIZE bytes
    input_ended,     // the input ended before the end code
    write_failed,    // the output refused bytes
};

// The buffered byte stream that the decoder reads. Bytes wait in [next, end); `fill`, when set,
// makes new bytes available there and returns their count, 0 at the end of the input.
struct LzwInput {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    size_t (*fill)(LzwInput& in) = nullptr;
    void* context = nullptr;
};

// Where the decoded bytes go: `write` takes all n bytes or returns false. The decoder hands them
// over in large pieces from its output window.
struct LzwOutput {
    bool (*write)(void* context, const uint8_t* bytes, size_t n) = nullptr;
    void* context = nullptr;
};

// The output window: decoded bytes stay in it after they are written out, so that a string that
// was written before can be copied from there instead of being rebuilt from the tables. When it
// fills, its last OUTPUT_KEEP bytes move to its start.
constexpr size_t OUTPUT_WINDOW_SIZE = 1536u << 10;
constexpr size_t OUTPUT_KEEP = 512u << 10;

// The decoder's state: one set for the program, so only one decoding runs at a time.
struct LzwState {
    uint16_t* prefix_table = nullptr; // entry n: the code of the string that n extends...
    uint8_t* suffix_table = nullptr;  // ...by this byte
    uint8_t* decode_stack = nullptr;  // a string is built here, from the top down
    // For an entry defined since the last reset whose whole chain was too: its string's length
    // and where the string was written (a position in the whole output); length 0 for others.
    uint16_t* string_length = nullptr;
    uint64_t* string_at = nullptr;
    uint8_t* output_window = nullptr;
    uint64_t window_start = 0;         // position in the whole output of output_window[0]
    size_t window_used = 0;            // bytes decoded into the window
    size_t window_written = 0;         // of those, bytes handed to the output
    int16_t code_bits = MIN_CODE_BITS; // width of the next code
    uint16_t max_code = (1u << MIN_CODE_BITS) - 1;
    uint64_t bit_buffer = 0; // bits read and not yet used, at the most significant end
    int16_t bit_count = 0;
};
extern LzwState lzw;

// Obtains the tables zeroed (so a code that names an entry never defined stands for a short
// string of zero bytes) and the output window, sets 9-bit codes and empties the bit reader and
// the window. False when memory is short.
bool lzw_alloc();
// Releases the tables that are held; a second call does nothing.
void lzw_free();
// Reads the next code, code_bits wide. False when the input ends first.
bool lzw_read_code(LzwInput& in, uint16_t* code);
// Builds the string of `code` in decode_stack so that its last byte lands at position top - 1 and
// returns the position of its first byte; DECODE_STACK_SIZE + 1 (nothing usable) when the string
// does not fit below `top`.
size_t lzw_expand(size_t top, uint16_t code);
// Decodes the code stream from `in` into `out` up to the end code. The tables must be held
// (lzw_alloc). On an error `out` has received the bytes decoded before the failing code and no
// byte of its string.
LzwStatus lzw_decode(LzwInput& in, LzwOutput& out);

// Decodes a whole code stream held in memory into `out` (appending), with the tables obtained and
// released around it. Stops with write_failed once `out` would grow past `limit` bytes.
LzwStatus lzw_decode_buffer(const uint8_t* data, size_t n, std::vector<uint8_t>& out,
                            size_t limit = SIZE_MAX);
