/*
 * Checks how result-file records are read, appended and rewritten, using real files in temporary
 * directories. The reader keeps state between calls: a call with handle 0 resets it, and until it
 * has read a record from the file it follows links in memory. Each record it returns is passed
 * back to fetch the next one, or changed and given to record_rewrite. The drive letter and the
 * running record number also outlive a single test, so tests set the letter before checking paths
 * and compare numbers only with each other.
 */
#include "result/record.h"

#include "platform/file.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The length is bounded because a path may fill all 80 bytes with no terminator.
std::string path_of(const FileRecord& rec) {
    return std::string(rec.path, strnlen(rec.path, 80));
}

// Opens a written result file standing right after its header.
int open_after_header(const std::string& file) {
    int fd = file_open_rw(file.c_str());
    file_seek(fd, RESULT_HEADER_SIZE, SEEK_SET);
    return fd;
}

TEST(RecordNext, ReadsInFileOrderAndStopsAtTheEnd) {
    TempDir dir;
    ResultFileWriter w;
    w.add("?:\\A.TXT", 1, FR_TESTED);
    w.add("?:\\DIR\\B.TXT", 2, FR_BAD);
    w.write(dir.file("r.dr2"));
    int fd = open_after_header(dir.file("r.dr2"));
    // Clears what an earlier test left in the reader; otherwise the first call below might not
    // start as a fresh walk.
    record_next(nullptr, 0);
    cd_drive_letter = 'E';
    FileRecord start{};
    FileRecord* rec = record_next(&start, fd);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(path_of(*rec), "E:\\A.TXT"); // only the first character changes
    EXPECT_EQ(rec->number, 1);
    rec = record_next(rec, fd);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(path_of(*rec), "E:\\DIR\\B.TXT");
    EXPECT_EQ(rec->flags, FR_BAD);
    EXPECT_EQ(record_next(rec, fd), nullptr);
    file_close(fd);
}

TEST(RecordNext, EndsAtAShortPieceOrAWrongMarker) {
    TempDir dir;
    ResultFileWriter w;
    w.add("?:\\ONE", 1, FR_TESTED);
    w.add("?:\\TWO", 2, FR_TESTED);
    w.records[1].marker = 0xFFAB;
    w.add("?:\\THREE", 3, FR_TESTED);
    w.write(dir.file("marker.dr2"));
    // Keeps the first 96-byte record whole and 95 bytes of the second, one byte too few for a
    // record.
    write_file(dir.file("short.dr2"), w.bytes().substr(0, RESULT_HEADER_SIZE + 96 + 95));
    // In marker.dr2 a good third record follows the bad one, so the null also shows that the
    // reader stops there and does not skip ahead.
    for (const char* name : {"marker.dr2", "short.dr2"}) {
        int fd = open_after_header(dir.file(name));
        record_next(nullptr, 0);
        FileRecord start{};
        FileRecord* rec = record_next(&start, fd);
        ASSERT_NE(rec, nullptr) << name;
        EXPECT_EQ(record_next(rec, fd), nullptr) << name;
        file_close(fd);
    }
}

TEST(RecordNext, FollowsLinksWhileReset) {
    TempDir dir;
    ResultFileWriter w;
    w.add("?:\\FILE", 9, FR_TESTED);
    w.write(dir.file("r.dr2"));
    int fd = open_after_header(dir.file("r.dr2"));
    FileRecord a{}, b{}, c{};
    a.link = &b;
    b.link = &c;
    EXPECT_EQ(record_next(&a, 0), nullptr); // reset: nothing read, prev not looked at
    EXPECT_EQ(record_next(&a, fd), &b);
    EXPECT_EQ(record_next(&b, fd), &c);
    FileRecord* rec = record_next(&c, fd); // an empty link ends the chain: read from the file
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->number, 1);
    EXPECT_EQ(rec->link, nullptr);
    EXPECT_EQ(record_next(&a, fd), nullptr); // once reading, prev's link plays no part
    file_close(fd);
}

TEST(RecordAppendAndRewrite, PathsNumbersAndFlags) {
    TempDir dir;
    std::string file = dir.file("new.dr2");
    int fd = file_create(file.c_str());
    ResultHeader h{};
    file_write(fd, h.bytes, RESULT_HEADER_SIZE);
    FileRecord scratch{};
    // Starts as a non-null link, so the check after the first append can tell that it was cleared.
    scratch.link = &scratch;
    const char* root = "D:\\";
    record_append(&scratch, root, 3, "ROOT.TXT", 10, fd);
    EXPECT_EQ(scratch.link, nullptr); // the first call empties the caller's link
    record_append(&scratch, "D:\\DATA\\SUB", 7, "CUT.DAT", 20, fd); // cut after 7 characters
    record_append(&scratch, "D:\\DATA\\", 3, "KEEP.DAT", 30, fd);   // a backslash keeps it whole
    // "D:\DIR" and a backslash take 7 characters, so 72 of the 120 N's fit in 79, leaving the 80th
    // byte for the terminator.
    record_append(&scratch, "D:\\DIR", 6, std::string(120, 'N').c_str(), 40, fd);
    EXPECT_STREQ(root, "D:\\");
    file_close(fd);

    fd = open_after_header(file);
    record_next(nullptr, 0);
    cd_drive_letter = '?';
    FileRecord start{};
    const char* paths[] = {"?:\\ROOT.TXT", "?:\\DATA\\CUT.DAT", "?:\\DATA\\KEEP.DAT", nullptr};
    int32_t first_number = 0;
    int i = 0;
    // Reads and rewrites alternate on one handle, so a rewrite has to leave the position at the
    // following record; otherwise the numbers would not rise by one.
    for (FileRecord* rec = record_next(&start, fd); rec; rec = record_next(rec, fd), ++i) {
        if (i == 0) first_number = rec->number;
        EXPECT_EQ(rec->number, first_number + i);
        EXPECT_EQ(rec->flags, 0);
        if (paths[i])
            EXPECT_EQ(path_of(*rec), paths[i]);
        else
            EXPECT_EQ(path_of(*rec), "?:\\DIR\\" + std::string(72, 'N')); // 79 characters
        rec->flags = uint16_t(FR_TESTED | i);
        // Spoils the drive letter in memory, so the '?' expected after the rewrite can only have
        // come from record_rewrite.
        rec->path[0] = 'X';
        record_rewrite(rec, fd);
        EXPECT_EQ(rec->path[0], '?');
    }
    EXPECT_EQ(i, 4);
    FileRecord copy{};
    record_rewrite(&copy, fd); // not the reader's record: nothing happens
    file_close(fd);

    std::string bytes = read_file(file);
    ASSERT_EQ(bytes.size(), RESULT_HEADER_SIZE + 4 * RECORD_SIZE);
    for (int r = 0; r < 4; ++r) {
        const char* raw = bytes.data() + RESULT_HEADER_SIZE + r * RECORD_SIZE;
        // The flags are stored low byte first: the loop index from the rewrite, then the FR_TESTED
        // bit in the high byte.
        EXPECT_EQ(uint8_t(raw[REC_FLAGS]), uint8_t(r));
        EXPECT_EQ(uint8_t(raw[REC_FLAGS + 1]), FR_TESTED >> 8);
        EXPECT_EQ(raw[REC_PATH], '?');
        EXPECT_EQ(std::string(raw + REC_LINK, 4), std::string(4, '\0'));
    }
}

TEST(RecordAppend, NumbersRunOnAcrossFiles) {
    TempDir dir;
    FileRecord scratch{};
    int32_t numbers[2];
    for (int f = 0; f < 2; ++f) {
        std::string file = dir.file("f" + std::to_string(f));
        int fd = file_create(file.c_str());
        record_append(&scratch, "D:\\", 3, "X", 1, fd);
        file_close(fd);
        // No header was written here, so the record starts at byte 0 and REC_NUMBER indexes the
        // file directly. Only the low byte is taken, which is enough while the count stays below
        // 256.
        numbers[f] = int32_t(uint8_t(read_file(file)[REC_NUMBER]));
    }
    EXPECT_EQ(numbers[1], numbers[0] + 1);
}

} // namespace
