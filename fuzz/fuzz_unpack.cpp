// Arbitrary container bytes through the decoder in memory and through unpack_file_to into a
// private folder, in both modes. The decoded output is bounded by the input (at most 4000 bytes
// a code), and the memory sink stops at OUTPUT_LIMIT besides.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    if (scratch.in_dir.empty() || scratch.out_dir.empty()) std::abort();

    std::vector<uint8_t> out;
    if (size >= COMPRESSED_HEADER_SIZE) {
        CompressedHeader h;
        std::copy(data, data + COMPRESSED_HEADER_SIZE, h.bytes);
        CompressedInfo info;
        compressed_header_read(h, &info);
        lzw_decode_buffer(data + COMPRESSED_HEADER_SIZE, size - COMPRESSED_HEADER_SIZE, out,
                          OUTPUT_LIMIT);
    } else {
        lzw_decode_buffer(data, size, out, OUTPUT_LIMIT);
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
