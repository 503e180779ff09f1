/*
 * Unpacks a compressed result file into a private folder and removes that folder again, with dir_
 * recording whether there is one to remove.
 */
#include "app/compressed_input.h"

#include "platform/file.h"
#include "unpack/unpack.h"

CompressedOpen UnpackedCopy::open(const char* path, int* resultFile) {
    *resultFile = -1;
    dir_ = unpack_make_private_dir();
    if (dir_.empty()) return CompressedOpen::open_failed;
    std::string name;
    UnpackError err = unpack_file_to(path, dir_.c_str(), UnpackMode::create_new, &name);
    // dir_ stays set on failure, so remove() still clears away the folder and whatever was
    // unpacked into it.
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
