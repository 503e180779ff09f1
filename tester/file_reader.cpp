#include "tester/file_reader.h"

#include "platform/interrupt.h"
#include "platform/tree.h"

#include <algorithm>
#include <cerrno>

uint16_t outcome_flags(Outcome what) {
    switch (what) {
    case Outcome::passed:
        return FR_TESTED;
    case Outcome::not_open:
        return FR_TESTED | FR_BAD | FR_NOT_OPEN;
    case Outcome::read_fault:
        return FR_TESTED | FR_BAD | CODE_READ_FAULT;
    case Outcome::ended_early:
        return FR_TESTED | FR_BAD | CODE_SECTOR_NOT_FOUND;
    case Outcome::drive_lost:
        return FR_TESTED | FR_BAD | FR_DRIVE_LOST | CODE_DRIVE_NOT_READY;
    case Outcome::general:
        return FR_TESTED | FR_BAD | CODE_GENERAL_FAILURE;
    case Outcome::mismatch:
        return FR_TESTED | FR_BAD | CODE_CRC_ERROR;
    case Outcome::stopped: // bad, so that a report of bad files shows where testing stopped
        return FR_TESTED | FR_BAD | FR_STOPPED;
    }
    return 0;
}

// True for exactly those outcomes that get FR_BAD from outcome_flags.
bool outcome_failed(Outcome what) {
    return what != Outcome::passed && what != Outcome::stopped;
}

namespace {

// A failure that is no lost drive by its errno still is one when the source has gone.
Outcome classify(Source& source, int err, Outcome otherwise) {
    if (error_is_drive_lost(err)) return Outcome::drive_lost;
    // Another disc in the drive is not a lost drive: `otherwise` stands then.
    if (source.ask() == DiscAnswer::none) return Outcome::drive_lost;
    return otherwise;
}

} // namespace

size_t ReadPace::next(size_t block) const {
    if (block <= READ_SMALLEST) return block;
    if (seconds_ <= 0) return std::min(block, READ_FIRST);
    double fits = bytes_ / seconds_ * READ_SECONDS;
    // Compared as a double before the cast below, because a very high speed could exceed what
    // size_t holds. Example: 300000 bytes in 2 seconds let 150000 fit, which is two whole steps,
    // so 131072 bytes are read.
    if (fits >= double(block)) return block;
    size_t steps = size_t(fits) / READ_SMALLEST;
    return steps < 1 ? READ_SMALLEST : steps * READ_SMALLEST;
}

void ReadPace::done(size_t bytes, double seconds) {
    // A small read from the cache tells the cost of a call more than the drive's speed.
    if (bytes < READ_SMALLEST && seconds < READ_SECONDS / 10) return;
    // Halving what came before lets the figure follow a drive that slows down or speeds up
    // within a few reads.
    bytes_ = bytes_ / 2 + double(bytes);
    // Both sums are halved alike, so their quotient stays a speed. 128 KB in 1 s and then 128 KB
    // in 2 s give 192 KB over 2.5 s, or 76.8 KB/s, close to the latest 64.
    seconds_ = seconds_ / 2 + seconds;
}

Outcome digests_outcome(const VerifyResult& verify) {
    // A file without digests passes, as there is nothing to compare.
    return !verify.digests.empty() && !verify.all_matched() ? Outcome::mismatch : Outcome::passed;
}

FileOutcome test_file(Source& source, const ScannedFile& file, const std::string& key_path,
                      HashPool& pool, int id, ReadPace& pace,
                      const std::function<void(uint64_t, uint64_t)>& on_bytes, std::string* keep,
                      size_t keep_max, bool* kept_all) {
    FileOutcome out;
    if (kept_all) *kept_all = true;
    double start = host_monotonic_seconds();
    auto timed = [&]() -> FileOutcome& {
        double ms = (host_monotonic_seconds() - start) * 1000.0;
        out.milliseconds = ms >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(ms);
        return out;
    };
    OpenFile open;
    if (int err = source.open(key_path, file.ref, open)) {
        out.err = err;
        out.what = classify(source, err, Outcome::not_open);
        pool.abandon(id);
        return timed();
    }
    // A file of no bytes is read too, a read of none, so that a source that knows the file
    // cannot be read (a damaged entry of an image) says so.
    bool read_none = file.size == 0;
    while (out.bytes_read < file.size || read_none) {
        if (interrupt_signal()) {
            out.what = Outcome::stopped;
            break;
        }
        uint8_t* block = pool.take();
        size_t want =
            size_t(std::min<uint64_t>(pace.next(pool.block_size()), file.size - out.bytes_read));
        double asked = host_monotonic_seconds();
        uint64_t medium_before = open.medium_read;
        ssize_t got = source.read(open, block, want);
        if (read_none && got == 0) {
            pool.give_back(block);
            break;
        }
        read_none = false;
        // The speed is that of the medium: a decoded file counts the bytes read for it.
        uint64_t medium =
            open.decoded ? open.medium_read - medium_before : uint64_t(std::max<ssize_t>(got, 0));
        if (got > 0) pace.done(size_t(medium), host_monotonic_seconds() - asked);
        if (got <= 0) {
            pool.give_back(block);
            out.fail_at = source.medium_offset(open, out.bytes_read);
            if (got == 0) {
                out.what = Outcome::ended_early;
            } else if (got == -EINTR && interrupt_signal()) {
                out.what = Outcome::stopped;
            } else {
                out.err = int(-got);
                out.what = classify(source, out.err,
                                    out.err == EIO ? Outcome::read_fault : Outcome::general);
            }
            break;
        }
        if (keep) {
            size_t room = keep_max > keep->size() ? keep_max - keep->size() : 0;
            if (size_t(got) > room && kept_all) *kept_all = false;
            keep->append(reinterpret_cast<const char*>(block), std::min(size_t(got), room));
        }
        pool.hash_and_give_back(id, block, size_t(got));
        out.bytes_read += uint64_t(got);
        if (on_bytes) on_bytes(uint64_t(got), medium);
    }
    source.close(open);
    if (out.what != Outcome::passed) pool.abandon(id);
    return timed();
}
