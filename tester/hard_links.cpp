/*
 * Groups the later names of a file's data under the first, so that one read serves them all. The
 * groups are kept sorted by first file and found by binary search. The expected digests of all
 * names are joined into one list for the read, and its results are cut apart by position, so the
 * groups and the checksum lists must not change in between.
 */
#include "tester/hard_links.h"

#include <algorithm>

namespace {

bool by_first(const std::pair<size_t, std::vector<size_t>>& entry, size_t file) {
    return entry.first < file;
}

} // namespace

void HardLinks::assign(const std::vector<ScanCopy>& copies, size_t files) {
    copy_.clear();
    firsts_.clear();
    if (copies.empty()) return;
    copy_.assign(files, false);
    for (const ScanCopy& c : copies) {
        // Keeps indexes within copy_ and a first before its copy; the second loop must skip the
        // same pairs, or its search could miss.
        if (c.file >= files || c.first >= c.file) continue;
        copy_[c.file] = true;
        firsts_.push_back({c.first, {}});
    }
    std::sort(firsts_.begin(), firsts_.end());
    firsts_.erase(std::unique(firsts_.begin(), firsts_.end()), firsts_.end()); // all still empty
    for (const ScanCopy& c : copies) {
        if (c.file >= files || c.first >= c.file) continue;
        // Copies {5,2}, {3,2}, {7,4} end as 2: {3,5} and 4: {7}.
        auto it = std::lower_bound(firsts_.begin(), firsts_.end(), c.first, by_first);
        it->second.push_back(c.file);
    }
    for (auto& [first, later] : firsts_) std::sort(later.begin(), later.end());
}

bool HardLinks::has_copies(size_t file) const {
    return !copies_of(file).empty();
}

const std::vector<size_t>& HardLinks::copies_of(size_t file) const {
    // Static, because the result is returned by reference.
    static const std::vector<size_t> none;
    auto it = std::lower_bound(firsts_.begin(), firsts_.end(), file, by_first);
    return it != firsts_.end() && it->first == file ? it->second : none;
}

std::vector<ExpectedDigest> HardLinks::want(size_t file, const ChecksumLists& lists) const {
    std::span<const ExpectedDigest> own = lists.expected(file);
    std::vector<ExpectedDigest> out(own.begin(), own.end());
    for (size_t c : copies_of(file)) {
        std::span<const ExpectedDigest> theirs = lists.expected(c);
        out.insert(out.end(), theirs.begin(), theirs.end());
    }
    return out;
}

std::vector<VerifyResult> HardLinks::split(size_t file, const VerifyResult& all,
                                           const ChecksumLists& lists) const {
    std::vector<size_t> names{file};
    for (size_t c : copies_of(file)) names.push_back(c);
    std::vector<VerifyResult> out;
    size_t at = 0;
    // Same order as in want: with 2 digests for the file and 1 for its copy, they get [0,2) and
    // [2,3).
    for (size_t name : names) {
        VerifyResult part;
        part.failed = all.failed;
        part.has_sha256 = all.has_sha256;
        part.sha256 = all.sha256;
        size_t n = lists.expected(name).size();
        // A read that failed computed no digest at all.
        if (at + n <= all.digests.size())
            part.digests.assign(all.digests.begin() + std::ptrdiff_t(at),
                                all.digests.begin() + std::ptrdiff_t(at + n));
        at += n;
        out.push_back(std::move(part));
    }
    return out;
}
