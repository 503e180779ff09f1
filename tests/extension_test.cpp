#include "result/extension.h"

#include "platform/le.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

ExtBlock record_block(int32_t number) {
    ExtBlock b{};
    put_u16(b.data() + REC_MARKER, RECORD_MARKER);
    put_i32(b.data() + REC_NUMBER, number);
    return b;
}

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
    t.file_blocks = 2;
    t.start = 1'798'100'000;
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
    ExtFile b;
    b.number = 2;
    std::string long_name(200, 'x');
    long_name[0] = 'D';
    long_name[199] = 'Z';
    std::vector<ExtBlock> blocks{record_block(1), record_block(2), ext_totals_block(t),
                                 ext_file_block(a), ext_file_block(b)};
    for (const ExtBlock& n : ext_name_blocks(2, long_name)) blocks.push_back(n);
    EXPECT_EQ(blocks.size(), 8u); // 200 bytes in pieces of 85, 85 and 30
    std::vector<uint8_t> bytes = join(blocks);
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
    EXPECT_EQ(bytes[2 * 96 + EXT_FILE_SYSTEM], 2);
    ASSERT_EQ(ext.files.size(), 2u);
    EXPECT_EQ(ext.files[0].size, a.size);
    EXPECT_TRUE(ext.files[0].has_digest);
    EXPECT_EQ(ext.files[0].sha256, a.sha256);
    EXPECT_EQ(ext.files[0].fail_sector, 99u);
    EXPECT_EQ(ext.files[0].milliseconds, 1234u);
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
        if (!c.present) {
            EXPECT_TRUE(ext.files.empty()) << c.what;
        }
    }
}
