// The file reader, the test of one file: every byte read, up to the size the scan found, in large
// sequential blocks through the Hasher (which checks the digests that checksum lists give for it),
// and the outcome as record flags.
#pragma once

#include "result/result_file.h"
#include "tester/scan.h"
#include "tester/source.h"
#include "verify/digest.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

enum class Outcome {
    passed,
    not_open,
    read_fault,
    ended_early,
    drive_lost,
    general,
    mismatch,
    stopped
};

struct FileOutcome {
    Outcome what = Outcome::passed;
    int err = 0; // the errno behind a failed open or read
    uint64_t bytes_read = 0;
    uint64_t fail_at = NO_PLACE; // the byte of the medium where the failed read began
    uint32_t milliseconds = 0;   // spent opening and reading the file
    VerifyResult verify;         // when the file had digests to check and was read whole
};

// Device error codes that the outcomes store (the names of the report).
constexpr uint16_t CODE_DRIVE_NOT_READY = 2;
constexpr uint16_t CODE_CRC_ERROR = 4;
constexpr uint16_t CODE_SECTOR_NOT_FOUND = 8;
constexpr uint16_t CODE_READ_FAULT = 11;
constexpr uint16_t CODE_GENERAL_FAILURE = 12;

uint16_t outcome_flags(Outcome what);
bool outcome_failed(Outcome what); // counts as a failed file for the exit code

// The size of the next read: large and sequential, but planned to take no more than about a
// second at the speed the reads have shown so far, so that a slow drive still moves the
// progress line and a stop takes effect soon; never less than READ_SMALLEST nor more than the
// block. The speed is a running figure that weighs the latest reads most.
class ReadPace {
  public:
    static constexpr size_t READ_SMALLEST = 64 * 1024;
    // Before any speed is known: under a second at 1x CD speed (150 KB/s).
    static constexpr size_t READ_FIRST = 128 * 1024;
    static constexpr double READ_SECONDS = 1.0;
    // The next read's size for blocks of `block` bytes (a multiple of READ_SMALLEST).
    size_t next(size_t block) const;
    // A read of `bytes` took `seconds`.
    void done(size_t bytes, double seconds);

  private:
    double bytes_ = 0;
    double seconds_ = 0;
};

// Reads `file` whole, its bytes hashed as file `id` of `pool`: a file that passed is left for the
// caller to finish there (its digests come with the pool's result, see digests_outcome), any
// other is abandoned. `key_path` is its path as the source names it.
// `keep`, when given, receives the bytes (a checksum list, up to `keep_max` bytes; more are read
// but not kept, and *kept_all says whether all fit). `on_bytes` is told of every block read: its
// bytes, and the bytes of the medium read for it (more or fewer for a decoded file).
FileOutcome test_file(Source& source, const ScannedFile& file, const std::string& key_path,
                      HashPool& pool, int id, ReadPace& pace,
                      const std::function<void(uint64_t, uint64_t)>& on_bytes,
                      std::string* keep = nullptr, size_t keep_max = 0, bool* kept_all = nullptr);
// The outcome of a file read whole once its digests are known: passed, or mismatch.
Outcome digests_outcome(const VerifyResult& verify);
