// What changed between two result files of one disc: the files that went bad, became readable
// again or read other bytes, that only one of them holds or that one of them did not test, and
// whether the two may be of two discs. Shown as text lines or as one JSON document.
#pragma once

#include "app/result_input.h"
#include "result/extension.h"
#include "result/result_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One file of a result file: its record and, where the extension is there, its file block.
struct CompareEntry {
    size_t index = 0; // of the record in its file
    std::string name; // below the root, UTF-8, "/" between folders
    std::string path; // the stored path as it stands (code page 437)
    int32_t number = 0;
    int32_t record_size = 0;
    uint16_t flags = 0;
    bool has_block = false;
    ExtFile block;
};

// A result file as the comparison reads it.
struct CompareSide {
    bool extension = false;
    bool digests = false;    // some file block carries a digest
    bool descriptor = false; // the header holds a volume descriptor
    std::string label;       // the volume label, trailing blanks cut, UTF-8
    std::array<uint8_t, PVD_DATE_SIZE> created{};
    std::vector<CompareEntry> entries; // in record order
    ResultInput input;                 // the file as read
};

// Takes a result file that was read, and what the comparison needs from it.
void compare_side_read(ResultInput&& input, CompareSide* side);

enum CompareGroup : uint8_t {
    CMP_WENT_BAD,        // passed in OLD, failed in NEW
    CMP_READABLE_AGAIN,  // failed in OLD, passed in NEW
    CMP_CONTENT_CHANGED, // passed both times, other size or other digest
    CMP_ONLY_OLD,
    CMP_ONLY_NEW,
    CMP_NOT_TESTED, // tested in one of them only
    CMP_GROUPS,
};

// A file that differs; the entry of a side that lacks it is null.
struct CompareItem {
    CompareGroup group;
    const CompareEntry* old_entry;
    const CompareEntry* new_entry;
};

struct Comparison {
    std::vector<CompareItem> items; // by group; in NEW's record order (OLD's for only in OLD)
    std::array<size_t, CMP_GROUPS> counts{};
    size_t files = 0;       // the files of both, a matched pair counted once
    bool by_path = false;   // one side has no extension: files matched by their stored paths
    bool two_discs = false; // both have a descriptor, and the labels or the creation dates differ
    size_t untested_in_both = 0; // in no group: nothing changed that could be seen
    // Sectors outside files that went bad (read in OLD, unreadable in NEW, with NEW's errno) or
    // came back (with OLD's errno), in sector order.
    std::vector<ExtRange> ranges_went_bad, ranges_readable_again;
};

// Matches the files of the two sides by name (by stored path when one side has no extension;
// a name held twice pairs in record order) and sorts those that differ into their groups.
Comparison compare_sides(const CompareSide& old_side, const CompareSide& new_side);

// The comparison as text lines: a heading with its count for each group that has files, a line
// per file, the notes, and the summary line.
std::string compare_text(const CompareSide& old_side, const CompareSide& new_side,
                         const Comparison& cmp);

// The comparison as one JSON document; `old_file` and `new_file` are the names given.
std::string compare_json(const CompareSide& old_side, const CompareSide& new_side,
                         const Comparison& cmp, const std::string& old_file,
                         const std::string& new_file);

// The --compare command: `args` are the arguments after "--compare". Returns the exit code: 0 no
// file differs, 1 some file does, 2 a result file cannot be read or the arguments are wrong.
int compare_command(const std::vector<std::string>& args);
