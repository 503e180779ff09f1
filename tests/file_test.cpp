// The host's file handles: the read-ahead never outlives its file, writes inside the read-ahead
// land in the file and in the buffer, and gathered writes reach the file whole or report why not.
#include "platform/file.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Puts the handle functions to work on temporary files and compares two views of the same file.
// read_n reads through the handle under test and so sees what its buffer holds, while read_file
// goes by path and sees what has reached the disk. A short read shows as a shorter string, because
// read_n cuts its result to the count that file_read returned.
std::string read_n(int fd, size_t n) {
    std::string out(n, '\0');
    out.resize(file_read(fd, out.data(), n));
    return out;
}

TEST(FileHandles, ANewFileUnderAClosedHandlesNumberIsReadAfresh) {
    TempDir dir;
    write_file(dir.file("a"), std::string(1000, 'a'));
    write_file(dir.file("b"), std::string(1000, 'b'));
    for (bool checked : {false, true}) {
        int fd = file_open_read(dir.file("a").c_str());
        // Only 10 of the 1000 bytes are taken, so any bytes read ahead are still unread when the
        // handle closes.
        ASSERT_EQ(read_n(fd, 10), std::string(10, 'a'));
        int err = 0;
        if (checked)
            EXPECT_TRUE(file_close_checked(fd, &err));
        else
            file_close(fd);
        int again = file_open_read(dir.file("b").c_str());
        // POSIX hands out the lowest free descriptor, so the number normally returns at once; with
        // another number the next check would prove nothing.
        ASSERT_EQ(again, fd) << "the test needs the number to come back";
        EXPECT_EQ(read_n(again, 10), std::string(10, 'b')) << (checked ? "checked" : "plain");
        file_close(again);
    }
}

TEST(FileHandles, RewritesInsideTheReadAheadReachTheFileAndTheBuffer) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += char('0' + i % 10);
    write_file(dir.file("f"), bytes);
    int fd = file_open_rw(dir.file("f").c_str());
    ASSERT_EQ(read_n(fd, 100), bytes.substr(0, 100));
    ASSERT_EQ(file_seek(fd, 2000, SEEK_SET), 2000);
    ASSERT_TRUE(file_write(fd, "XYZ", 3));
    EXPECT_EQ(file_seek(fd, 0, SEEK_CUR), 2003);
    EXPECT_EQ(read_n(fd, 2), bytes.substr(2003, 2));
    ASSERT_EQ(file_seek(fd, 1999, SEEK_SET), 1999);
    // One old byte, the three new ones and one old byte show both edges of the rewrite.
    EXPECT_EQ(read_n(fd, 5), bytes.substr(1999, 1) + "XYZ" + bytes.substr(2003, 1));
    file_close(fd);
    bytes.replace(2000, 3, "XYZ");
    EXPECT_EQ(read_file(dir.file("f")), bytes);
}

TEST(FileHandles, GatheredWritesAreWrittenAtFlushAndTheirErrorsShowThere) {
    TempDir dir;
    int fd = file_create(dir.file("g").c_str());
    file_gather(fd);
    ASSERT_TRUE(file_write(fd, "abc", 3));
    ASSERT_TRUE(file_write(fd, "def", 3));
    EXPECT_EQ(read_file(dir.file("g")), "");
    int err = 0;
    EXPECT_TRUE(file_flush(fd, &err));
    EXPECT_EQ(read_file(dir.file("g")), "abcdef");
    EXPECT_EQ(file_seek(fd, 0, SEEK_CUR), 6);
    file_gather_end(fd);
    file_close(fd);

    int full = file_open_rw("/dev/full");
    if (full < 0) GTEST_SKIP() << "needs /dev/full";
    file_gather(full);
    // The write succeeds because it is only gathered; the device's ENOSPC can first show at the
    // flush.
    EXPECT_TRUE(file_write(full, "x", 1));
    EXPECT_FALSE(file_flush(full, &err));
    EXPECT_EQ(err, ENOSPC);
    file_gather_end(full);
    file_close(full);
}

} // namespace
