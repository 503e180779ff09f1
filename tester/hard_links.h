// Hard links in the test: a file that names the data of a file recorded before it (another name of
// the same file entry) is not read again. It takes that file's outcome and digest; the digests
// that checksum lists give for it are computed in the same read and checked apart.
#pragma once

#include "verify/checksum_list.h"
#include "verify/digest.h"

#include <cstddef>
#include <utility>
#include <vector>

// A recorded file and the earlier file of the same data, as indexes of the scan.
struct ScanCopy {
    size_t file;
    size_t first;
};

class HardLinks {
  public:
    void assign(const std::vector<ScanCopy>& copies, size_t files);
    bool is_copy(size_t file) const { return !copy_.empty() && copy_[file]; }
    bool has_copies(size_t file) const;
    // The later names of `file`, in scan order.
    const std::vector<size_t>& copies_of(size_t file) const;

    // The digests to compute when `file` is read: its own, then each copy's.
    std::vector<ExpectedDigest> want(size_t file, const ChecksumLists& lists) const;
    // The result of that read split up: [0] for `file`, then one per copy, each with its own
    // digests and the file's own SHA-256.
    std::vector<VerifyResult> split(size_t file, const VerifyResult& all,
                                    const ChecksumLists& lists) const;

  private:
    std::vector<bool> copy_; // per scanned file; empty: no copies
    std::vector<std::pair<size_t, std::vector<size_t>>> firsts_; // sorted by the first file
};
