// The report's reader of the extension: whole exactly where a reader of the whole file finds it
// whole, the file blocks handed out in order across pieces, and the file's offset left alone.
#include "app/report_extension.h"

#include "platform/file.h"
#include "platform/le.h"
#include "result/result_file.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// `count` records and their extension, each file block's size 1,000,000,000 times the number.
struct Fixture {
    ResultFileWriter w;
    std::vector<ExtBlock> blocks; // the totals, then the file blocks, then one name

    explicit Fixture(int count) {
        ExtTotals t;
        t.file_blocks = uint32_t(count);
        t.total_size = 5'000'000'000ull;
        blocks.push_back(ext_totals_block(t));
        for (int i = 1; i <= count; ++i) {
            w.add("?:\\F" + std::to_string(i), i, FR_TESTED);
            ExtFile f;
            f.number = i;
            f.size = uint64_t(i) * 1'000'000'000;
            blocks.push_back(ext_file_block(f));
        }
        for (const ExtBlock& b : ext_name_blocks(1, "f1")) blocks.push_back(b);
    }
    std::string bytes() const {
        std::string out = w.bytes();
        for (const ExtBlock& b : blocks)
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return out;
    }
};

// The extension of `bytes` as the report reads it, the records read beside it; the sizes it
// gives (0 where none) and whether it was whole.
std::vector<uint64_t> sizes_seen(const std::string& bytes, bool* present) {
    TempDir dir;
    write_file(dir.file("R.DR2"), bytes);
    int fd = file_open_read(dir.file("R.DR2").c_str());
    EXPECT_EQ(file_seek(fd, int64_t(RESULT_HEADER_SIZE), SEEK_SET), int64_t(RESULT_HEADER_SIZE));
    ReportExtension ext = report_extension_at(fd);
    *present = ext.present;
    EXPECT_EQ(file_seek(fd, 0, SEEK_CUR), int64_t(RESULT_HEADER_SIZE));
    std::vector<uint64_t> sizes;
    uint8_t record[RECORD_SIZE];
    for (size_t i = 0; file_read(fd, record, RECORD_SIZE) == RECORD_SIZE; ++i) {
        if (get_u16(record + REC_MARKER) != RECORD_MARKER) break;
        const ExtFile* f = report_ext_file(ext, i, get_i32(record + REC_NUMBER));
        sizes.push_back(f ? f->size : 0);
    }
    file_close(fd);
    return sizes;
}

TEST(ReportExtension, WholeOnlyWhereEveryRecordHasItsBlockInOrder) {
    auto swap_blocks = [](Fixture f) {
        std::swap(f.blocks[3], f.blocks[4]);
        return f.bytes();
    };
    auto without_last = [](Fixture f) {
        f.blocks.erase(f.blocks.end() - 2);
        return f.bytes();
    };
    auto count_off = [](Fixture f) {
        ExtTotals t;
        t.file_blocks = 9;
        f.blocks[0] = ext_totals_block(t);
        return f.bytes();
    };
    auto no_totals = [](Fixture f) {
        f.blocks.erase(f.blocks.begin());
        return f.bytes();
    };
    const struct {
        const char* what;
        std::string bytes;
        bool present;
    } cases[] = {
        {"whole", Fixture(10).bytes(), true},
        {"two blocks swapped", swap_blocks(Fixture(10)), false},
        {"the last block missing", without_last(Fixture(10)), false},
        {"the totals count other records", count_off(Fixture(10)), false},
        {"no totals block first", no_totals(Fixture(10)), false},
        {"no extension", Fixture(10).w.bytes(), false},
        {"no records, the totals alone", Fixture(0).bytes(), true},
    };
    for (const auto& c : cases) {
        bool present = false;
        std::vector<uint64_t> sizes = sizes_seen(c.bytes, &present);
        EXPECT_EQ(present, c.present) << c.what;
        if (c.present && !sizes.empty()) {
            EXPECT_EQ(sizes[9], 10'000'000'000ull) << c.what;
        }
    }
}

TEST(ReportExtension, BlocksComeInPiecesBesideTheRecords) {
    // More records than one piece holds: every record gets its own block.
    Fixture f(1500);
    bool present = false;
    std::vector<uint64_t> sizes = sizes_seen(f.bytes(), &present);
    ASSERT_TRUE(present);
    ASSERT_EQ(sizes.size(), 1500u);
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(sizes[i], (i + 1) * 1'000'000'000) << i;
}

TEST(ReportExtension, APipeHasNone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string bytes = Fixture(3).bytes().substr(RESULT_HEADER_SIZE);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fds[1]);
    EXPECT_FALSE(report_extension_at(fds[0]).present);
    close(fds[0]);
}

} // namespace
