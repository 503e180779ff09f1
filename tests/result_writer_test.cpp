// The result writer at the end of a compressed run: a disk that fills while the container is
// written keeps the records in the working file, and the message says where they are.
#include "tester/result_writer.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(ResultWriter, AFullDiskWhilePackingKeepsTheRecordsInTheWorkingFile) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    TempDir dir;
    std::filesystem::create_directory(dir.file("out"));
    std::filesystem::create_directory(dir.file("mnt"));
    FaultFs mount(dir.file("out"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    const std::string packed = dir.file("mnt/disc.zb2"), working = dir.file("mnt/disc.dr2");
    std::string error;
    {
        ResultWriter w;
        ASSERT_TRUE(w.prepare(packed, false, TreeEntry{}, error)) << error;
        ResultHeader h{};
        header_put_u32(h, HDR_VERSION, RESULT_VERSION);
        ASSERT_TRUE(w.create(h, error)) << error;
        ASSERT_TRUE(w.append("?:\\A.TXT", 1, error)) << error;
        ASSERT_TRUE(w.end_records(error)) << error;
        // From here the disk takes the header's last write and nothing more.
        mount.set_rules("nospace " + std::to_string(RESULT_HEADER_SIZE) + "\n");
        EXPECT_FALSE(w.finish(h, error));
    }
    EXPECT_EQ(error, packed + ": No space left on device; the records are kept in " + working +
                         " (draviklog " + working + " reports them)");
    EXPECT_FALSE(file_exists(packed));
    ResultContent kept = read_result(working);
    ASSERT_EQ(kept.records.size(), 1u);
    EXPECT_EQ(kept.records[0].path, "?:\\A.TXT");
}

} // namespace
