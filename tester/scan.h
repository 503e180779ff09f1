// The scan: depth first from the source's root, in each folder first its files, then its
// subfolders, each group in byte order of the names; one record appended per regular file.
#pragma once

#include "tester/hard_links.h"
#include "tester/progress.h"
#include "tester/result_writer.h"
#include "tester/source.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One recorded file, as the test needs it.
struct ScannedFile {
    std::string key_path; // the source's names joined by '/', for open
    std::string shown;    // the names as read (UTF-8) joined by '/', for messages
    uint64_t ref = 0;
    uint64_t size = 0;
    uint64_t place = NO_PLACE;
    int32_t number = 0;
    bool contiguous = false; // see SourceItem
    bool list = false;       // a checksum list by its name
    bool name_kept = true;   // its record path gives back `shown` (not shortened, nothing lost)
};

struct ScanResult {
    // A deque: growing it never holds the old and the new copy of every record at once.
    std::deque<ScannedFile> files;
    std::vector<std::string> unreadable_dirs; // with their reasons
    PassedOver passed;
    std::vector<ScanCopy> copies; // hard links: files whose data an earlier file names
    int32_t dir_count = 0;
    uint64_t total_size = 0;
    bool finished = false; // every folder read, not cancelled
    bool cancelled = false;
    std::string write_error; // the result file could not be written: the scan stopped
};

// The largest size or sum a result file holds.
constexpr int64_t RESULT_SIZE_MAX = 2147483647;

// Scans `source` and appends a record per regular file to `writer`. `is_list` tells which names
// are checksum lists.
ScanResult scan_source(Source& source, ResultWriter& writer, Progress& progress,
                       bool (*is_list)(const std::string& name));
