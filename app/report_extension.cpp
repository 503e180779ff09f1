/*
 * Decides in one forward pass whether a result file carries a whole extension, then hands out its
 * file blocks piece by piece. report_extension_at walks the records, the totals and the file
 * blocks, and leaves behind the totals, the place of the first block and the block count.
 * report_ext_file uses these to load a piece when the wanted index lies outside the current one.
 * Both share the descriptor with the reader of the records, so each puts the file offset back; the
 * descriptor must stay open as long as blocks are asked for.
 */
#include "app/report_extension.h"

#include "platform/file.h"
#include "platform/le.h"
#include "result/result_file.h"

#include <cstdio>

namespace {

constexpr size_t PIECE_BLOCKS = 512; // 48 KiB of file blocks read at a time

// A hash of a sequence of record numbers: equal sequences give equal values, and one number
// changed, left out or moved gives another but by a rare chance.
struct NumberHash {
    // The start is not zero: from zero, a leading number 0 would leave the value at zero and go
    // unnoticed.
    uint64_t value = 0x243F6A8885A308D3;
    // The old value goes into each new one, so the order counts. The steps can each be undone, so
    // from the same value two different numbers never give the same result.
    void add(int32_t number) {
        uint64_t x = value ^ uint32_t(number);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
        value = x ^ (x >> 31);
    }
};

} // namespace

ReportExtension report_extension_at(int fd) {
    ReportExtension ext;
    int64_t start = file_seek(fd, 0, SEEK_CUR);
    if (start < 0) return ext;

    enum { RECORDS, FILE_BLOCKS, DONE } phase = RECORDS;
    NumberHash records, blocks;
    size_t record_count = 0, block_count = 0;
    bool whole = false;
    int64_t offset = start;
    std::vector<uint8_t> buf(PIECE_BLOCKS * RECORD_SIZE);
    size_t have = 0;
    while (phase != DONE) {
        // A read may end inside a block; the rest is carried over to the next round.
        size_t got = file_read(fd, buf.data() + have, buf.size() - have);
        have += got;
        size_t used = 0;
        for (; phase != DONE && have - used >= RECORD_SIZE; used += RECORD_SIZE) {
            const uint8_t* b = buf.data() + used;
            if (phase == RECORDS && get_u16(b + REC_MARKER) == RECORD_MARKER) {
                records.add(get_i32(b + REC_NUMBER));
                ++record_count;
            } else if (phase == RECORDS) {
                // The first block that is not a record: the totals, or no extension.
                if (!ext_read_totals(b, ext.totals) || ext.totals.file_blocks != record_count) {
                    phase = DONE;
                    break;
                }
                // `offset` is the file position of the buffer's first byte. With three records in
                // the first piece, `used` is 3 blocks here, and the file blocks begin 4 blocks
                // after `start`, past the totals.
                ext.blocks_at = offset + int64_t(used + RECORD_SIZE);
                phase = FILE_BLOCKS;
                // Without records there is no file block to wait for, so the totals alone make the
                // extension whole.
                whole = record_count == 0;
                if (whole) phase = DONE;
            } else {
                ExtFile f;
                if (!ext_read_file(b, f)) {
                    phase = DONE;
                    break;
                }
                blocks.add(f.number);
                if (++block_count == record_count) {
                    whole = blocks.value == records.value;
                    phase = DONE;
                }
            }
        }
        // The file ended or failed before the last block was seen: `whole` is still false.
        if (got == 0) break;
        offset += int64_t(used);
        // Moves the incomplete block to the front, where the next read completes it.
        std::copy(buf.begin() + used, buf.begin() + have, buf.begin());
        have -= used;
    }
    // The caller reads the records from `start` next, so a failed return there counts as no
    // extension. The fresh result also drops totals read before a later check failed.
    if (file_seek(fd, start, SEEK_SET) != start || !whole) return ReportExtension{};
    ext.present = true;
    ext.fd = fd;
    ext.count = record_count;
    return ext;
}

const ExtFile* report_ext_file(ReportExtension& ext, size_t index, int32_t number) {
    if (!ext.present || index >= ext.count) return nullptr;
    size_t in_piece = ext.piece.size() / RECORD_SIZE;
    // Also true on the first call, when the piece is empty.
    if (index < ext.piece_first || index >= ext.piece_first + in_piece) {
        // The list reads records from the same file: its offset is put back after the piece.
        int64_t keep = file_seek(ext.fd, 0, SEEK_CUR);
        // The last piece is shorter: of 1000 blocks, a piece from index 512 holds 488.
        size_t blocks = std::min(PIECE_BLOCKS, ext.count - index);
        ext.piece.assign(blocks * RECORD_SIZE, 0);
        int64_t at = ext.blocks_at + int64_t(index * RECORD_SIZE);
        size_t got = keep >= 0 && file_seek(ext.fd, at, SEEK_SET) == at
                         ? file_read(ext.fd, ext.piece.data(), ext.piece.size())
                         : 0;
        // If the offset cannot be put back, the piece is dropped too, and the call ends in null.
        if (keep < 0 || file_seek(ext.fd, keep, SEEK_SET) != keep) got = 0;
        // Cuts off an incomplete block, so that only whole ones are decoded.
        ext.piece.resize(got - got % RECORD_SIZE);
        ext.piece_first = index;
        if (index >= ext.piece_first + ext.piece.size() / RECORD_SIZE) return nullptr;
    }
    const uint8_t* b = ext.piece.data() + (index - ext.piece_first) * RECORD_SIZE;
    if (!ext_read_file(b, ext.block) || ext.block.number != number) return nullptr;
    return &ext.block;
}
