/*
 * Checks that `ext_parse` reads back what the block builders write and refuses an extension that
 * isn't whole. The tests lay out bytes in the order the parser needs: records, one totals block,
 * one file block per record in the same order, then names and list findings, which may be spread
 * over several blocks. A fault in the totals or file blocks makes the whole extension count as
 * absent, while a broken finding is dropped alone.
 */
#include "result/extension.h"

#include "platform/le.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The marker and the number are all that these tests need for a block to count as a record. The
// rest stays zero.
ExtBlock record_block(int32_t number) {
    ExtBlock b{};
    put_u16(b.data() + REC_MARKER, RECORD_MARKER);
    put_i32(b.data() + REC_NUMBER, number);
    return b;
}

// Blocks follow each other without gaps, so block i starts at byte i * 96, which the raw byte
// checks below use.
std::vector<uint8_t> join(const std::vector<ExtBlock>& blocks) {
    std::vector<uint8_t> out;
    for (const ExtBlock& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

TEST(Extension, BlocksReadBackAndANameComesInPieces) {
    ExtTotals t;
    t.total_size = 4'928'307'200ull;
    t.check_size = 1;
    t.not_open_size = 5;
    // Must equal the number of records in front of the totals block, here two, or `ext_parse`
    // rejects everything.
    t.file_blocks = 2;
    t.start = 1'798'100'000;
    // Negative here, as is the offset below, to show that both come back with their sign.
    t.end = -3;
    t.utc_offset = -300;
    t.run_bits = EXT_RUN_TO_END;
    t.file_system = EXT_FS_UDF;
    t.udf_revision = 0x0250;
    ExtFile a;
    a.number = 1;
    a.size = 4'928'307'200ull;
    a.first_sector = 40;
    a.has_digest = true;
    a.sha256[0] = 0xAB;
    a.sha256[31] = 0xCD;
    a.list_state = EXT_LIST_MISMATCH;
    a.bytes_read = 7;
    a.fail_sector = 99;
    a.error = 5;
    a.milliseconds = 1234;
    // One byte more than `size`, so a mix-up of the two fields would show.
    a.medium_bytes = 4'928'307'201ull;
    ExtFile b;
    b.number = 2;
    // Different first and last letters reveal pieces that are lost, swapped or cut.
    std::string long_name(200, 'x');
    long_name[0] = 'D';
    long_name[199] = 'Z';
    std::vector<ExtBlock> blocks{record_block(1), record_block(2), ext_totals_block(t),
                                 ext_file_block(a), ext_file_block(b)};
    for (const ExtBlock& n : ext_name_blocks(2, long_name)) blocks.push_back(n);
    EXPECT_EQ(blocks.size(), 8u); // 200 bytes in pieces of 85, 85 and 30
    std::vector<uint8_t> bytes = join(blocks);
    // Block 2 is the first after the two records. These two bytes pin the marker as it lies in the
    // file, which a round trip alone wouldn't catch.
    EXPECT_EQ(bytes[2 * 96], 0xAB);
    EXPECT_EQ(bytes[2 * 96 + 1], 0xFF);

    std::vector<int32_t> numbers;
    Extension ext = ext_parse(bytes.data(), bytes.size(), &numbers);
    ASSERT_TRUE(ext.present);
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(ext.totals.total_size, t.total_size);
    EXPECT_EQ(ext.totals.start, t.start);
    EXPECT_EQ(ext.totals.end, -3);
    EXPECT_EQ(ext.totals.utc_offset, -300);
    EXPECT_EQ(ext.totals.file_system, EXT_FS_UDF);
    EXPECT_EQ(ext.totals.udf_revision, 0x0250);
    // Pins the stored value itself: renumbering the constant would still pass the round trip but
    // would misread existing files.
    EXPECT_EQ(bytes[2 * 96 + EXT_FILE_SYSTEM], 2);
    ASSERT_EQ(ext.files.size(), 2u);
    EXPECT_EQ(ext.files[0].size, a.size);
    EXPECT_TRUE(ext.files[0].has_digest);
    EXPECT_EQ(ext.files[0].sha256, a.sha256);
    EXPECT_EQ(ext.files[0].fail_sector, 99u);
    EXPECT_EQ(ext.files[0].milliseconds, 1234u);
    EXPECT_EQ(ext.files[0].medium_bytes, a.medium_bytes);
    EXPECT_EQ(get_u64(&bytes[3 * 96 + EXT_FILE_MEDIUM_BYTES]), a.medium_bytes);
    // The second file sets nothing but its number, so these lines pin the defaults: 0 bytes, no
    // first sector, and an empty name for a file without name blocks.
    EXPECT_EQ(ext.files[1].medium_bytes, 0u);
    EXPECT_EQ(ext.files[1].first_sector, EXT_NO_SECTOR);
    EXPECT_EQ(ext.names[0], "");
    EXPECT_EQ(ext.names[1], long_name);
}

TEST(Extension, OnlyAWholeExtensionCounts) {
    ExtTotals t;
    t.file_blocks = 2;
    ExtFile one, two;
    one.number = 1;
    two.number = 2;
    // A block with the extension's marker but kind 9, which the parser doesn't know. Behind a
    // whole extension it is skipped and does no harm.
    ExtBlock unknown{};
    put_u16(unknown.data(), EXT_MARKER);
    put_u16(unknown.data() + 2, 9);
    struct Case {
        const char* what;
        std::vector<ExtBlock> blocks;
        bool present;
    } cases[] = {
        {"whole",
         {record_block(1), record_block(2), ext_totals_block(t), ext_file_block(one),
          ext_file_block(two)},
         true},
        {"unknown kind after",
         {record_block(1), record_block(2), ext_totals_block(t), ext_file_block(one),
          ext_file_block(two), unknown},
         true},
        {"no extension", {record_block(1), record_block(2)}, false},
        {"a file block short",
         {record_block(1), record_block(2), ext_totals_block(t), ext_file_block(one)},
         false},
        {"out of order",
         {record_block(1), record_block(2), ext_totals_block(t), ext_file_block(two),
          ext_file_block(one)},
         false},
        {"count differs",
         {record_block(1), ext_totals_block(t), ext_file_block(one), ext_file_block(two)},
         false},
        {"file block first", {record_block(1), ext_file_block(one)}, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = join(c.blocks);
        bytes.push_back(0x55); // a trailing piece is never a block
        Extension ext = ext_parse(bytes.data(), bytes.size());
        EXPECT_EQ(ext.present, c.present) << c.what;
        // A refused extension must not hand out the file blocks it had read before it met the
        // fault.
        if (!c.present) {
            EXPECT_TRUE(ext.files.empty()) << c.what;
        }
    }
}

TEST(Extension, ListFindingsComeInPiecesAndOnlyWholeOnesCount) {
    ExtTotals t;
    t.file_blocks = 1;
    ExtFile one;
    one.number = 1;
    // The list name, a NUL and the text are stored as one run of bytes. The é takes two bytes,
    // which makes the text 152 long.
    ExtListFinding missing{EXT_FIND_MISSING, 7, "docs/SHA256SUMS",
                           std::string(150, 'm') + "\xc3\xa9"};
    ExtListFinding odd{EXT_FIND_NOT_UNDERSTOOD, 3, "MD5SUMS", "not a line"};
    ExtListFinding empty_list{EXT_FIND_MISSING, 1, "", "a"};
    std::vector<ExtBlock> blocks{record_block(1), ext_totals_block(t), ext_file_block(one)};
    std::vector<ExtBlock> m = ext_finding_blocks(0, missing);
    ASSERT_EQ(m.size(), 3u); // 15 + 1 + 152 bytes in pieces of 79, 79 and 10
    EXPECT_EQ(m[2][EXT_FIND_LENGTH], 10);
    blocks.insert(blocks.end(), m.begin(), m.end());
    // A name block between two findings belongs to another kind and must disturb neither.
    for (const ExtBlock& b : ext_name_blocks(1, "a/b")) blocks.push_back(b);
    for (const ExtBlock& b : ext_finding_blocks(1, odd)) blocks.push_back(b);
    for (const ExtBlock& b : ext_finding_blocks(2, empty_list)) blocks.push_back(b);
    std::vector<uint8_t> bytes = join(blocks);
    Extension ext = ext_parse(bytes.data(), bytes.size());
    ASSERT_TRUE(ext.present);
    EXPECT_EQ(ext.names[0], "a/b");
    ASSERT_EQ(ext.findings.size(), 3u);
    EXPECT_EQ(ext.findings[0].what, EXT_FIND_MISSING);
    EXPECT_EQ(ext.findings[0].line, 7u);
    EXPECT_EQ(ext.findings[0].list, missing.list);
    EXPECT_EQ(ext.findings[0].text, missing.text);
    EXPECT_EQ(ext.findings[1].what, EXT_FIND_NOT_UNDERSTOOD);
    EXPECT_EQ(ext.findings[1].list, "MD5SUMS");
    EXPECT_EQ(ext.findings[1].text, "not a line");
    // With an empty list name the NUL comes first, and the text after it still has to be found.
    EXPECT_EQ(ext.findings[2].list, "");

    // Broken findings are dropped, the others kept.
    struct Case {
        const char* what;
        std::vector<ExtBlock> pieces;
        size_t kept; // with the whole one after them
    };
    std::vector<ExtBlock> gap{m[0], m[2]};
    std::vector<ExtBlock> no_start{m[1], m[2]};
    // A complete finding with number 5 sits between the pieces of number 0. It is kept while the
    // one it interrupts is lost, hence 2 with the closing one.
    std::vector<ExtBlock> interleaved{m[0], ext_finding_blocks(5, odd)[0], m[1], m[2]};
    ExtBlock other_line = m[1];
    // The pieces of one finding must agree on the line: here 7, then 8, then 7.
    put_u32(other_line.data() + EXT_FIND_LINE, 8);
    std::vector<ExtBlock> line_changes{m[0], other_line, m[2]};
    ExtBlock too_long = m[2];
    // A piece holds at most 79 bytes, so a length of 80 would reach past the block.
    too_long[EXT_FIND_LENGTH] = 80;
    std::vector<ExtBlock> long_piece{m[0], m[1], too_long};
    // Filled to the last byte, so no NUL is left to part the list name from the text.
    ExtBlock no_nul = ext_finding_blocks(0, odd)[0];
    std::memset(no_nul.data() + EXT_FIND_BYTES, 'x', EXT_FIND_PIECE_MAX);
    no_nul[EXT_FIND_LENGTH] = EXT_FIND_PIECE_MAX;
    std::vector<ExtBlock> without_nul{no_nul};
    // Each copy is complete, but both carry number 0, and neither is kept.
    std::vector<ExtBlock> twice{m[0], m[1], m[2], m[0], m[1], m[2]};
    for (const Case& c :
         {Case{"gap", gap, 1}, Case{"no piece 0", no_start, 1}, Case{"interleaved", interleaved, 2},
          Case{"line changes", line_changes, 1}, Case{"piece too long", long_piece, 1},
          Case{"no NUL", without_nul, 1}, Case{"number twice", twice, 1}}) {
        std::vector<ExtBlock> all{record_block(1), ext_totals_block(t), ext_file_block(one)};
        all.insert(all.end(), c.pieces.begin(), c.pieces.end());
        // A sound finding after the broken pieces shows that the parser finds its way back instead
        // of giving up on the rest.
        for (const ExtBlock& b : ext_finding_blocks(9, odd)) all.push_back(b);
        std::vector<uint8_t> in = join(all);
        Extension e = ext_parse(in.data(), in.size());
        ASSERT_TRUE(e.present) << c.what;
        bool kept_broken = false;
        // The finding cut into pieces is the only one here of kind `EXT_FIND_MISSING`, so that
        // kind in the result means a broken one got through.
        for (const ExtListFinding& f : e.findings) kept_broken |= f.what == EXT_FIND_MISSING;
        EXPECT_FALSE(kept_broken) << c.what;
        EXPECT_EQ(e.findings.size(), c.kept) << c.what;
        EXPECT_EQ(e.findings.back().line, odd.line) << c.what;
    }
}
