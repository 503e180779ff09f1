// The result file's extension as the report reads it: the totals at once, and each record's file
// block when the file list comes to it. Whether the extension is whole is checked in one pass
// beside the records that keeps nothing per record, so that the report's memory stays the same
// for ten thousand records and for a million.
#pragma once

#include "result/extension.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct ReportExtension {
    bool present = false; // there and whole; otherwise nothing else counts
    ExtTotals totals;

    // Where the file blocks are, and the piece of them read last.
    int fd = -1;
    int64_t blocks_at = 0; // file offset of the first file block
    size_t count = 0;      // file blocks, one per record
    std::vector<uint8_t> piece;
    size_t piece_first = 0; // the index of the piece's first block
    ExtFile block;          // the block handed out last
};

// The extension of the open result file `fd`, which stands right after its header; read without
// moving it. Whole as a reader of the whole file would find it: a totals block right after the
// records, its count of file blocks equal to the records', and the file blocks naming the records
// in order (checked by a running hash of the numbers on both sides). A file that cannot seek (a
// pipe) has none.
ReportExtension report_extension_at(int fd);

// The file block of record `index` when the extension is whole and the block names record
// `number`; else null. The pointer holds until the next call. Blocks asked for in order are read
// in pieces, without moving the file's offset.
const ExtFile* report_ext_file(ReportExtension& ext, size_t index, int32_t number);
