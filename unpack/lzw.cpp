#include "unpack/lzw.h"

#include <cstring>
#include <memory>
#include <new>

LzwState lzw;

namespace {

constexpr size_t NO_FIT = DECODE_STACK_SIZE + 1;

template <class T> T* obtain_zeroed(size_t n) {
    return new (std::nothrow) T[n]();
}

template <class T> void release(T*& table) {
    delete[] table;
    table = nullptr;
}

// The bit reader. The code stream is one string of bits, each byte taken most significant bit
// first; a code is the next code_bits bits. The buffer holds up to 64 bits, the oldest at the top.
inline bool read_code(LzwState& s, LzwInput& in, uint16_t* code) {
    if (s.bit_count < s.code_bits) {
        while (s.bit_count <= 56) {
            if (in.next == in.end && (!in.fill || in.fill(in) == 0)) break;
            s.bit_buffer |= uint64_t(*in.next++) << (56 - s.bit_count);
            s.bit_count += 8;
        }
        if (s.bit_count < s.code_bits) return false;
    }
    *code = uint16_t(s.bit_buffer >> (64 - s.code_bits));
    s.bit_buffer <<= s.code_bits;
    s.bit_count = int16_t(s.bit_count - s.code_bits);
    return true;
}

// String expansion: walks the prefix chain from the last byte back to the first, storing each
// byte one place lower. The zeroed tables end every chain of undefined entries at byte 0, and the
// stack's floor ends a chain that loops.
inline size_t expand(const LzwState& s, size_t top, uint16_t code) {
    size_t pos = top;
    while (code > 255) {
        if (pos == 0) return NO_FIT;
        s.decode_stack[--pos] = s.suffix_table[code];
        code = s.prefix_table[code];
    }
    if (pos == 0) return NO_FIT;
    s.decode_stack[--pos] = uint8_t(code);
    return pos;
}

// The output step. Hands the decoded bytes not yet written to the output; when fewer than a
// string's worth of room is left, keeps the last OUTPUT_KEEP bytes and moves them to the start.
inline bool make_room(LzwState& s, LzwOutput& out) {
    if (OUTPUT_WINDOW_SIZE - s.window_used > DECODE_STACK_SIZE) return true;
    if (!out.write(out.context, s.output_window + s.window_written,
                   s.window_used - s.window_written))
        return false;
    size_t drop = s.window_used - OUTPUT_KEEP;
    std::memmove(s.output_window, s.output_window + drop, OUTPUT_KEEP);
    s.window_start += drop;
    s.window_used = s.window_written = OUTPUT_KEEP;
    return true;
}

// True when the string of `code` can be copied from the window: a byte, or an entry below
// next_code whose string is known and still in the window.
inline bool in_window(const LzwState& s, uint16_t code, uint16_t next_code) {
    return code < 256 ||
           (code < next_code && s.string_length[code] != 0 && s.string_at[code] >= s.window_start);
}

inline size_t length_of(const LzwState& s, uint16_t code) {
    return code < 256 ? 1 : s.string_length[code];
}

// Appends the string of `code` to the window, from an earlier copy there; `length` fits.
inline void copy_string(LzwState& s, uint16_t code, size_t length) {
    uint8_t* dst = s.output_window + s.window_used;
    if (code < 256)
        *dst = uint8_t(code);
    else
        std::memcpy(dst, s.output_window + (s.string_at[code] - s.window_start), length);
    s.window_used += length;
}

inline void restart_width(LzwState& s) {
    s.code_bits = MIN_CODE_BITS;
    s.max_code = (1u << MIN_CODE_BITS) - 1;
}

} // namespace

bool lzw_alloc() {
    lzw_free();
    // Zeroed, so that every expansion reads only memory that was written. The window is read only
    // where bytes were decoded into it.
    lzw.prefix_table = obtain_zeroed<uint16_t>(LZW_TABLE_SIZE);
    lzw.suffix_table = obtain_zeroed<uint8_t>(LZW_TABLE_SIZE);
    lzw.decode_stack = obtain_zeroed<uint8_t>(DECODE_STACK_SIZE);
    lzw.string_length = obtain_zeroed<uint16_t>(LZW_TABLE_SIZE);
    lzw.string_at = obtain_zeroed<uint64_t>(LZW_TABLE_SIZE);
    lzw.output_window = new (std::nothrow) uint8_t[OUTPUT_WINDOW_SIZE];
    restart_width(lzw);
    lzw.bit_buffer = 0;
    lzw.bit_count = 0;
    lzw.window_start = 0;
    lzw.window_used = lzw.window_written = 0;
    if (lzw.prefix_table && lzw.suffix_table && lzw.decode_stack && lzw.string_length &&
        lzw.string_at && lzw.output_window)
        return true;
    lzw_free();
    return false;
}

void lzw_free() {
    release(lzw.prefix_table);
    release(lzw.suffix_table);
    release(lzw.decode_stack);
    release(lzw.string_length);
    release(lzw.string_at);
    release(lzw.output_window);
}

bool lzw_read_code(LzwInput& in, uint16_t* code) {
    return read_code(lzw, in, code);
}

size_t lzw_expand(size_t top, uint16_t code) {
    return expand(lzw, top, code);
}

LzwStatus lzw_decode(LzwInput& in, LzwOutput& out) {
    if (!lzw.prefix_table) return LzwStatus::no_memory;
    // The loop works on a local copy of the state, which the compiler keeps in registers; the
    // copy goes back on every way out.
    LzwState s = lzw;
    LzwStatus status = LzwStatus::ok;
    uint16_t next_code = FIRST_FREE_CODE;
    uint16_t old_code = 0;
    uint8_t first_byte = 0;
    bool literal_next = true;
    uint64_t old_at = 0; // where the previous string starts in the whole output
    size_t old_length = 0;

    for (;;) {
        uint16_t code;
        if (!read_code(s, in, &code)) {
            status = LzwStatus::input_ended;
            break;
        }
        if (code == CODE_END) break; // first, so the end code ends the data anywhere
        if (!make_room(s, out)) {
            status = LzwStatus::write_failed;
            break;
        }
        const uint64_t at = s.window_start + s.window_used;
        if (literal_next) {
            // The first code after the start or a reset is taken as a byte, whatever its value.
            literal_next = false;
            first_byte = uint8_t(code);
            old_code = code;
            s.output_window[s.window_used++] = first_byte;
            old_at = at;
            old_length = 1;
            continue;
        }
        if (code == CODE_RESET) {
            literal_next = true;
            restart_width(s);
            next_code = FIRST_FREE_CODE;
            continue;
        }

        // The code step. A code at or above next_code (well-formed: exactly next_code, the entry
        // this code defines) stands for the previous string followed by its own first byte.
        const bool repeat_first = code >= next_code;
        const uint16_t source = repeat_first ? old_code : code;
        if (in_window(s, source, next_code)) {
            size_t length = length_of(s, source);
            if (length + repeat_first > DECODE_STACK_SIZE) {
                status = LzwStatus::string_too_long;
                break;
            }
            copy_string(s, source, length);
            if (repeat_first) s.output_window[s.window_used++] = first_byte;
        } else {
            size_t first;
            if (repeat_first) {
                s.decode_stack[DECODE_STACK_SIZE - 1] = first_byte;
                first = expand(s, DECODE_STACK_SIZE - 1, old_code);
            } else {
                first = expand(s, DECODE_STACK_SIZE, code);
            }
            if (first == NO_FIT) {
                status = LzwStatus::string_too_long;
                break;
            }
            std::memcpy(s.output_window + s.window_used, s.decode_stack + first,
                        DECODE_STACK_SIZE - first);
            s.window_used += DECODE_STACK_SIZE - first;
        }
        first_byte = s.output_window[at - s.window_start];

        // The dictionary grows by one entry per code up to LAST_ENTRY, and the width with it when
        // next_code reaches 2^w - 1. The new entry's string, the previous one and this first byte,
        // lies in the window right where the previous string starts.
        if (next_code <= s.max_code) {
            s.prefix_table[next_code] = old_code;
            s.suffix_table[next_code] = first_byte;
            bool known = old_code < 256 || (old_code < next_code && s.string_length[old_code]);
            s.string_length[next_code] = known ? uint16_t(old_length + 1) : 0;
            s.string_at[next_code] = old_at;
            ++next_code;
            if (next_code == s.max_code && s.code_bits < MAX_CODE_BITS) {
                ++s.code_bits;
                s.max_code = uint16_t((1u << s.code_bits) - 1);
            }
        }
        old_code = code;
        old_at = at;
        old_length = s.window_start + s.window_used - at;
    }

    // Whatever was decoded before a failure goes out too: the output always ends right before
    // the string that failed.
    if (status != LzwStatus::write_failed && s.window_used > s.window_written) {
        if (!out.write(out.context, s.output_window + s.window_written,
                       s.window_used - s.window_written) &&
            status == LzwStatus::ok)
            status = LzwStatus::write_failed;
        s.window_written = s.window_used;
    }
    lzw = s;
    return status;
}

namespace {

struct VectorSink {
    std::vector<uint8_t>& bytes;
    size_t limit;
};

bool append_to_vector(void* context, const uint8_t* bytes, size_t n) {
    auto& sink = *static_cast<VectorSink*>(context);
    if (sink.bytes.size() + n > sink.limit) return false;
    sink.bytes.insert(sink.bytes.end(), bytes, bytes + n);
    return true;
}

} // namespace

LzwStatus lzw_decode_buffer(const uint8_t* data, size_t n, std::vector<uint8_t>& out,
                            size_t limit) {
    VectorSink sink{out, limit};
    LzwInput in;
    in.next = data;
    in.end = data + n;
    LzwOutput to_vector;
    to_vector.write = append_to_vector;
    to_vector.context = &sink;
    if (!lzw_alloc()) return LzwStatus::no_memory;
    LzwStatus status = lzw_decode(in, to_vector);
    lzw_free();
    return status;
}
