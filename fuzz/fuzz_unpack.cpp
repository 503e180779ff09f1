// Arbitrary container bytes through the decoder in memory, checked against a plain reference
// decoder, and through unpack_file_to into a private folder in both modes. The decoded output is
// bounded by the input (at most 4000 bytes a code), and the memory sink stops at OUTPUT_LIMIT.
#include "platform/file.h"
#include "platform/fs.h"
#include "unpack/lzw.h"
#include "unpack/unpack.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t OUTPUT_LIMIT = 16u << 20;

struct Scratch {
    std::string in_dir = unpack_make_private_dir();
    std::string out_dir = unpack_make_private_dir();
    ~Scratch() {
        unpack_remove_private_dir(in_dir);
        unpack_remove_private_dir(out_dir);
    }
};

// The code stream's decoding loop in its plainest form: a 32-bit bit reader taking a byte at a
// time, every string rebuilt from the tables. The decoder under test must agree byte for byte.
LzwStatus reference_decode(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    std::vector<uint16_t> prefix(LZW_TABLE_SIZE, 0);
    std::vector<uint8_t> suffix(LZW_TABLE_SIZE, 0);
    uint8_t stack[DECODE_STACK_SIZE];
    uint32_t buffer = 0;
    int count = 0, bits = 9;
    uint16_t max_code = 511, next_code = 258, old_code = 0;
    uint8_t first_byte = 0;
    bool literal_next = true;
    size_t in = 0;
    for (;;) {
        while (count < bits && in < n) {
            buffer |= uint32_t(data[in++]) << (24 - count);
            count += 8;
        }
        if (count < bits) return LzwStatus::input_ended;
        uint16_t code = uint16_t(buffer >> (32 - bits));
        buffer <<= bits;
        count -= bits;
        if (code == CODE_END) return LzwStatus::ok;
        if (literal_next) {
            literal_next = false;
            out.push_back(uint8_t(code));
            old_code = code;
            first_byte = uint8_t(code);
            continue;
        }
        if (code == CODE_RESET) {
            literal_next = true;
            bits = 9;
            max_code = 511;
            next_code = 258;
            continue;
        }
        size_t pos = 0;
        uint16_t c = code;
        if (code >= next_code) {
            stack[pos++] = first_byte;
            c = old_code;
        }
        while (true) {
            if (pos == DECODE_STACK_SIZE) return LzwStatus::string_too_long;
            if (c <= 255) break;
            stack[pos++] = suffix[c];
            c = prefix[c];
        }
        stack[pos++] = uint8_t(c);
        first_byte = uint8_t(c);
        if (out.size() + pos > OUTPUT_LIMIT) return LzwStatus::write_failed;
        while (pos > 0) out.push_back(stack[--pos]);
        if (next_code <= max_code) {
            prefix[next_code] = old_code;
            suffix[next_code] = first_byte;
            ++next_code;
            if (next_code == max_code && bits < 14) max_code = uint16_t((1u << ++bits) - 1);
        }
        old_code = code;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    if (scratch.in_dir.empty() || scratch.out_dir.empty()) std::abort();

    // The code stream after a header when there is one, else the bytes as they are.
    size_t skip = size >= COMPRESSED_HEADER_SIZE ? COMPRESSED_HEADER_SIZE : 0;
    std::vector<uint8_t> out, expected;
    LzwStatus status = lzw_decode_buffer(data + skip, size - skip, out, OUTPUT_LIMIT);
    LzwStatus expected_status = reference_decode(data + skip, size - skip, expected);
    if (expected_status != LzwStatus::write_failed) {
        if (status != expected_status || out != expected) std::abort();
    }

    const std::string in_path = scratch.in_dir + "/input.zb2";
    int fd = file_create(in_path.c_str());
    if (fd < 0 || !file_write(fd, data, size)) std::abort();
    file_close(fd);
    for (UnpackMode mode : {UnpackMode::create_new, UnpackMode::replace}) {
        std::string created;
        UnpackError err = unpack_file_to(in_path.c_str(), scratch.out_dir.c_str(), mode, &created);
        if ((err == UnpackError::none) != !created.empty()) std::abort();
        if (err == UnpackError::none && !stored_name_accepted(created)) std::abort();
    }
    // Every way out of unpack_file_to leaves at most the copy it reported.
    std::vector<std::string> left = fs_list_dir(scratch.out_dir.c_str());
    if (left.size() > 1) std::abort();
    for (const std::string& name : left) fs_unlink((scratch.out_dir + "/" + name).c_str());
    fs_unlink(in_path.c_str());
    return 0;
}
