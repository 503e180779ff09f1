// Compressed input: a result file that begins with the compressed-file magic is unpacked into a
// private temporary folder of the run, the run reads the copy, and the copy and the folder are
// removed on every way out. Nothing in the current folder is created, replaced or deleted.
#pragma once

#include <string>

enum class CompressedOpen {
    opened,        // *resultFile is the copy, open for reading
    open_failed,   // the compressed file or the copy cannot be opened or created
    decode_failed, // the code stream cannot be decoded to its end code
};

// The run's unpacked copy; removes what it made when it goes out of scope.
class UnpackedCopy {
  public:
    UnpackedCopy() = default;
    ~UnpackedCopy() { remove(); }
    UnpackedCopy(const UnpackedCopy&) = delete;
    UnpackedCopy& operator=(const UnpackedCopy&) = delete;

    // Unpacks `path` and opens the copy under the name that the container stores.
    CompressedOpen open(const char* path, int* resultFile);
    // Removes the copy and its folder (once; later calls do nothing).
    void remove();

  private:
    std::string dir_;
};
