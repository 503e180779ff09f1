#include "unpack/lzw_pack.h"

#include "unpack/lzw.h"

#include <algorithm>

namespace {

// Codes go out most significant bit first, each right after the one before.
struct BitWriter {
    std::vector<uint8_t>& out;
    uint64_t acc = 0;
    int count = 0;

    void put(uint16_t code, int bits) {
        acc = (acc << bits) | code;
        count += bits;
        while (count >= 8) {
            count -= 8;
            out.push_back(uint8_t(acc >> count));
        }
    }
    // Fills the last byte with zero bits and adds the two zero bytes that the reader may take
    // ahead of the end code.
    void finish() {
        if (count > 0) out.push_back(uint8_t(acc << (8 - count)));
        count = 0;
        out.push_back(0);
        out.push_back(0);
    }
};

// The decoder's view of the stream, followed code by code so that widths and entry numbers match
// what it will do: after each data code but the first it defines next_code, and the width grows
// when next_code reaches 2^w - 1.
struct DecoderMirror {
    int code_bits = MIN_CODE_BITS;
    uint16_t max_code = (1u << MIN_CODE_BITS) - 1;
    uint16_t next_code = FIRST_FREE_CODE;
    bool literal_next = true;

    void data_code() {
        if (literal_next) {
            literal_next = false;
            return;
        }
        if (next_code <= max_code) {
            ++next_code;
            if (next_code == max_code && code_bits < MAX_CODE_BITS) {
                ++code_bits;
                max_code = uint16_t((1u << code_bits) - 1);
            }
        }
    }
    void reset() { *this = DecoderMirror{}; }
};

// The packer's dictionary: (prefix code, byte) -> entry, open addressing with twice the room of
// the largest dictionary.
class Dictionary {
  public:
    Dictionary() : keys_(SLOTS, 0), codes_(SLOTS, 0) {}
    void clear() { std::fill(keys_.begin(), keys_.end(), 0); }
    // The entry for the string `prefix` followed by `byte`, or 0.
    uint16_t find(uint16_t prefix, uint8_t byte) const {
        uint32_t key = make_key(prefix, byte);
        for (uint32_t i = slot_of(key);; i = (i + 1) & (SLOTS - 1)) {
            if (keys_[i] == key) return codes_[i];
            if (keys_[i] == 0) return 0;
        }
    }
    void add(uint16_t prefix, uint8_t byte, uint16_t code) {
        uint32_t key = make_key(prefix, byte);
        uint32_t i = slot_of(key);
        while (keys_[i] != 0) i = (i + 1) & (SLOTS - 1);
        keys_[i] = key;
        codes_[i] = code;
    }

  private:
    static constexpr uint32_t SLOTS = 1u << 15;
    // +1 so that no key is 0, the mark of a free slot.
    static uint32_t make_key(uint16_t prefix, uint8_t byte) {
        return ((uint32_t(prefix) << 8) | byte) + 1;
    }
    static uint32_t slot_of(uint32_t key) { return (key * 2654435761u) >> 17; }
    std::vector<uint32_t> keys_;
    std::vector<uint16_t> codes_;
};

} // namespace

void lzw_pack(const uint8_t* data, size_t n, std::vector<uint8_t>& out, PackPolicy policy) {
    BitWriter bits{out};
    DecoderMirror decoder;
    Dictionary dict;
    uint32_t next_entry = FIRST_FREE_CODE; // the entry the packer defines next

    auto emit = [&](uint16_t code) {
        bits.put(code, decoder.code_bits);
        decoder.data_code();
    };

    if (n > 0) {
        uint16_t cur = data[0]; // the code of the string being matched
        size_t cur_len = 1;
        for (size_t i = 1; i < n; ++i) {
            uint8_t byte = data[i];
            if (cur_len < DECODE_STACK_SIZE) {
                if (uint16_t hit = dict.find(cur, byte)) {
                    cur = hit;
                    ++cur_len;
                    continue;
                }
            }
            emit(cur);
            if (next_entry > LAST_ENTRY && policy == PackPolicy::reset) {
                bits.put(CODE_RESET, decoder.code_bits);
                decoder.reset();
                dict.clear();
                next_entry = FIRST_FREE_CODE;
            } else if (next_entry <= LAST_ENTRY) {
                // The decoder defines this entry too; one longer than its stack is never used.
                if (cur_len < DECODE_STACK_SIZE) dict.add(cur, byte, uint16_t(next_entry));
                ++next_entry;
            }
            cur = byte;
            cur_len = 1;
        }
        emit(cur);
    }
    bits.put(CODE_END, decoder.code_bits);
    bits.finish();
}
