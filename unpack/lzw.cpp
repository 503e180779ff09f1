#include "unpack/lzw.h"

#include <cstring>
#include <memory>
#include <new>

LzwState lzw;

namespace {

constexpr size_t NO_FIT = DECODE_STACK_SIZE + 1;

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

// The output step: puts bytes into the output buffer, flushing it when they would not fit.
inline bool put_bytes(LzwOutput& out, const uint8_t* bytes, size_t n) {
    if (out.capacity - out.used < n) {
        if (!out.flush || !out.flush(out) || out.capacity - out.used < n) return false;
    }
    std::memcpy(out.buf + out.used, bytes, n);
    out.used += n;
    return true;
}

inline void restart_width(LzwState& s) {
    s.code_bits = MIN_CODE_BITS;
    s.max_code = (1u << MIN_CODE_BITS) - 1;
}

} // namespace

bool lzw_alloc() {
    lzw_free();
    // Zeroed, so that every expansion reads only memory that was written.
    lzw.prefix_table = new (std::nothrow) uint16_t[LZW_TABLE_SIZE]();
    lzw.suffix_table = new (std::nothrow) uint8_t[LZW_TABLE_SIZE]();
    lzw.decode_stack = new (std::nothrow) uint8_t[DECODE_STACK_SIZE]();
    restart_width(lzw);
    lzw.bit_buffer = 0;
    lzw.bit_count = 0;
    if (lzw.prefix_table && lzw.suffix_table && lzw.decode_stack) return true;
    lzw_free();
    return false;
}

void lzw_free() {
    delete[] lzw.prefix_table;
    delete[] lzw.suffix_table;
    delete[] lzw.decode_stack;
    lzw.prefix_table = nullptr;
    lzw.suffix_table = nullptr;
    lzw.decode_stack = nullptr;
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

    for (;;) {
        uint16_t code;
        if (!read_code(s, in, &code)) {
            status = LzwStatus::input_ended;
            break;
        }
        if (code == CODE_END) break; // first, so the end code ends the data anywhere
        if (literal_next) {
            // The first code after the start or a reset is taken as a byte, whatever its value.
            literal_next = false;
            first_byte = uint8_t(code);
            old_code = code;
            if (!put_bytes(out, &first_byte, 1)) {
                status = LzwStatus::write_failed;
                break;
            }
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
        size_t first;
        if (code < next_code) {
            first = expand(s, DECODE_STACK_SIZE, code);
        } else {
            s.decode_stack[DECODE_STACK_SIZE - 1] = first_byte;
            first = expand(s, DECODE_STACK_SIZE - 1, old_code);
        }
        if (first == NO_FIT) {
            status = LzwStatus::string_too_long;
            break;
        }
        first_byte = s.decode_stack[first];
        if (!put_bytes(out, s.decode_stack + first, DECODE_STACK_SIZE - first)) {
            status = LzwStatus::write_failed;
            break;
        }

        // The dictionary grows by one entry per code up to LAST_ENTRY, and the width with it when
        // next_code reaches 2^w - 1.
        if (next_code <= s.max_code) {
            s.prefix_table[next_code] = old_code;
            s.suffix_table[next_code] = first_byte;
            ++next_code;
            if (next_code == s.max_code && s.code_bits < MAX_CODE_BITS) {
                ++s.code_bits;
                s.max_code = uint16_t((1u << s.code_bits) - 1);
            }
        }
        old_code = code;
    }

    lzw = s;
    // Whatever was decoded before a failure goes out too: the output always ends right before
    // the string that failed.
    if (status != LzwStatus::write_failed && out.used > 0 && (!out.flush || !out.flush(out)) &&
        status == LzwStatus::ok)
        status = LzwStatus::write_failed;
    return status;
}

namespace {

struct VectorSink {
    std::vector<uint8_t>& bytes;
    size_t limit;
    uint8_t buf[64 * 1024];
};

bool flush_to_vector(LzwOutput& out) {
    auto& sink = *static_cast<VectorSink*>(out.context);
    if (sink.bytes.size() + out.used > sink.limit) return false;
    sink.bytes.insert(sink.bytes.end(), out.buf, out.buf + out.used);
    out.used = 0;
    return true;
}

} // namespace

LzwStatus lzw_decode_buffer(const uint8_t* data, size_t n, std::vector<uint8_t>& out,
                            size_t limit) {
    auto sink = std::make_unique<VectorSink>(VectorSink{out, limit, {}});
    LzwInput in;
    in.next = data;
    in.end = data + n;
    LzwOutput sink_out;
    sink_out.buf = sink->buf;
    sink_out.capacity = sizeof sink->buf;
    sink_out.flush = flush_to_vector;
    sink_out.context = sink.get();
    if (!lzw_alloc()) return LzwStatus::no_memory;
    LzwStatus status = lzw_decode(in, sink_out);
    lzw_free();
    return status;
}
