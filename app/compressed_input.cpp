#include "app/compressed_input.h"

#include "platform/file.h"
#include "unpack/unpack.h"

#include <cstring>

CompressedOpen UnpackedCopy::open(const char* path, int* resultFile) {
    *resultFile = -1;
    dir_ = unpack_make_private_dir();
    if (dir_.empty()) return CompressedOpen::open_failed;
    std::string name;
    UnpackError err = unpack_file_to(path, dir_.c_str(), UnpackMode::create_new, &name);
    if (err != UnpackError::none)
        return unpack_error_is_open_failure(err) ? CompressedOpen::open_failed
                                                 : CompressedOpen::decode_failed;
    *resultFile = file_open_read((dir_ + "/" + name).c_str());
    return *resultFile < 0 ? CompressedOpen::open_failed : CompressedOpen::opened;
}

void UnpackedCopy::remove() {
    if (dir_.empty()) return;
    unpack_remove_private_dir(dir_);
    dir_.clear();
}

bool read_result_whole(const char* path, std::vector<uint8_t>* bytes, std::string* error) {
    int err = 0;
    if (!file_read_whole(path, bytes, &err)) {
        *error = file_error_text(err);
        return false;
    }
    if (bytes->size() < CH_MAGIC_SIZE ||
        std::memcmp(bytes->data(), COMPRESSED_MAGIC, CH_MAGIC_SIZE))
        return true;
    std::string dir = unpack_make_private_dir();
    if (dir.empty()) {
        *error = "no temporary folder for the unpacked copy";
        return false;
    }
    std::string name;
    UnpackError unpacked = unpack_file_to(path, dir.c_str(), UnpackMode::create_new, &name);
    bool ok =
        unpacked == UnpackError::none && file_read_whole((dir + "/" + name).c_str(), bytes, &err);
    unpack_remove_private_dir(dir);
    if (!ok) {
        *error = unpacked != UnpackError::none ? unpack_error_text(unpacked) : file_error_text(err);
        bytes->clear();
    }
    return ok;
}
