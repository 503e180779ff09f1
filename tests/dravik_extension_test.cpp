// The extension that the tester writes after the records: true sizes, each file's first sector,
// the run's dates and bits, and full names where the record path loses them; read back with the
// extension module's own parser.
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string DRAVIK = DRAVIK_EXE;

// Together with /DEEP.TXT this makes a path of 84 characters, and NAMES expects the extension to
// carry it in full.
const std::string LONG_DIR =
    "A_RATHER_LONG_FOLDER_NAME/ANOTHER_LONG_FOLDER_NAME/AND_A_THIRD_ONE/TOO_LONG";
// The order matters: the tests use index 0 for A.TXT and 1 for B.BIN in both TREE and the
// extension's files, and NAMES takes its full names from entries 2 and 3. A new file that sorts
// before these shifts the indexes.
const std::vector<TreeFile> TREE = {
    {"A.TXT", "", 5000},
    {"B.BIN", "", 70000},
    {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "accent kept, the other two lost"},
    {LONG_DIR + "/DEEP.TXT", "deep"},
};
// Record order: the root's files by name, then the folders.
const std::vector<std::string> NAMES = {"", "", TREE[2].path, TREE[3].path};

// tm_gmtoff is in seconds east of UTC, so 19800 gives 330 minutes and places west of UTC give
// negative values. The offset is the one in force at the given time, daylight saving included.
int local_offset_minutes(time_t at) {
    struct tm tm;
    localtime_r(&at, &tm);
    return int(tm.tm_gmtoff / 60);
}

class Extension_ : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running, so the tests can count on both xorriso
    // and the tree being there.
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
        make_tree(dir.file("tree"), TREE);
    }
    TempDir dir;
};

// Tests the same tree twice, as a folder and as an image made from it. Sizes, totals and names
// must agree; only the first sector may differ between the two.
TEST_F(Extension_, FolderAndImageGiveSizesPlacesDatesAndNames) {
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    std::string image = read_file(dir.file("disc.iso"));
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "image");
        std::string result = dir.file(folder ? "folder.dr2" : "image.dr2");
        // The clock is read on both sides of the run, so the start and end it stores must lie
        // between the two readings, whatever the time of day.
        time_t before = time(nullptr);
        RunResult r =
            run_program(DRAVIK, {"-q", folder ? dir.file("tree") : dir.file("disc.iso"), result});
        time_t after = time(nullptr);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ResultContent c = read_result(result);
        ASSERT_EQ(c.records.size(), 4u);
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.present);
        EXPECT_EQ(ext.totals.file_blocks, 4u);
        EXPECT_EQ(ext.totals.total_size, uint64_t(header_i32(c.header, HDR_TOTAL_SIZE)));
        EXPECT_EQ(ext.totals.ok_size, ext.totals.total_size);
        EXPECT_EQ(ext.totals.check_size, ext.totals.total_size);
        EXPECT_EQ(ext.totals.bad_size + ext.totals.not_open_size, 0u);
        EXPECT_GE(ext.totals.start, int64_t(before));
        EXPECT_LE(ext.totals.start, ext.totals.end);
        EXPECT_LE(ext.totals.end, int64_t(after));
        EXPECT_EQ(ext.totals.utc_offset, local_offset_minutes(before));
        EXPECT_EQ(ext.totals.run_bits, EXT_RUN_TO_END);
        // The extension holds its files in record order, so one index serves both lists, and the
        // stored number confirms the pairing.
        for (size_t i = 0; i < c.records.size(); ++i) {
            const ExtFile& f = ext.files[i];
            EXPECT_EQ(f.number, c.records[i].number);
            EXPECT_EQ(f.size, uint64_t(c.records[i].size));
            EXPECT_EQ(f.bytes_read, f.size);
            EXPECT_EQ(f.fail_sector, EXT_NO_SECTOR);
            EXPECT_EQ(f.error, 0u);
            EXPECT_EQ(f.list_state, EXT_LIST_NONE);
        }
        // The expected sector comes from finding the file's bytes in the raw image: data at byte
        // 1024000 would be sector 500. A file in a plain folder has no known place on a disc.
        EXPECT_EQ(ext.files[0].first_sector,
                  folder ? EXT_NO_SECTOR : uint32_t(image.find(tree_file_bytes(TREE[0])) / 2048));
        // The image's Joliet and Rock Ridge trees keep the names as the folder shows them.
        EXPECT_EQ(ext.names, NAMES);
    }
}

TEST_F(Extension_, AFileOver4GiBHasItsTrueSizeBesideTheCappedRecord) {
    // This is 4928307200 bytes, past the limit of an unsigned 32-bit number as well as a signed
    // one. The ull suffix is needed, as the shift would overflow an int.
    const uint64_t size = 4700ull << 20;
    make_tree(dir.file("big"), {{"SMALL.TXT", "s"}, {"HUGE.BIN", "", 0}});
    ASSERT_EQ(truncate(dir.file("big/HUGE.BIN").c_str(), off_t(size)), 0); // sparse: reads fast
    std::string result = dir.file("big.zb2");
    RunResult r = run_program(DRAVIK, {"-q", "--no-digest", dir.file("big"), result});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The compressed result holds the extension inside the plain file it packs.
    TempDir out;
    std::string name;
    ASSERT_EQ(unpack_file_to(result.c_str(), out.path().c_str(), UnpackMode::create_new, &name),
              UnpackError::none);
    std::string plain = out.file(name);
    ResultContent c = read_result(plain);
    // HUGE.BIN comes first in the records although it was made second, so index 0 below is the
    // large file.
    ASSERT_EQ(c.records.size(), 2u);
    // The record's signed 32-bit size stops at its greatest value instead of wrapping, and so does
    // the header's total. Only the extension gives the true sum, 4928307201.
    EXPECT_EQ(c.records[0].size, 2147483647);
    EXPECT_EQ(header_i32(c.header, HDR_TOTAL_SIZE), 2147483647);
    Extension ext = ext_read_path(plain);
    ASSERT_TRUE(ext.present);
    EXPECT_EQ(ext.files[0].size, size);
    EXPECT_EQ(ext.files[0].bytes_read, size);
    EXPECT_EQ(ext.files[1].size, 1u);
    EXPECT_EQ(ext.totals.total_size, size + 1);
    EXPECT_EQ(ext.totals.ok_size, size + 1);
}

TEST_F(Extension_, AScanOnlyRunHasTheExtensionWithNoFileTested) {
    std::string result = dir.file("scan.dr2");
    RunResult r = run_program(DRAVIK, {"-q", "-n", dir.file("tree"), result});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Extension ext = ext_read_path(result);
    ASSERT_TRUE(ext.present);
    // A scan only, as asked: not a test that did not end.
    EXPECT_EQ(ext.totals.run_bits, EXT_RUN_SCAN_ONLY);
    EXPECT_EQ(ext.totals.check_size, 0u);
    // The scan alone gives the size of B.BIN, while the bytes read stay at zero because its data
    // was not tested.
    EXPECT_EQ(ext.files[1].size, 70000u);
    EXPECT_EQ(ext.files[1].bytes_read, 0u);
    RunResult json = run_program(DRAVIKLOG_EXE, {"--json", result});
    EXPECT_NE(json.out.find("\"run_ended\": \"scan_only\""), std::string::npos) << json.out;
}

// Writes the high four bits of each byte first, so 0xAF becomes "af". The digits are lower case
// because the result is compared with sha256sum's output as text.
std::string hex(const std::array<uint8_t, SHA256_SIZE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST_F(Extension_, EveryFilesDigestIsItsSha256AndNoDigestLeavesThemOut) {
    if (find_on_path("sha256sum").empty()) GTEST_SKIP() << "needs sha256sum";
    // Sizes around the read block (1 MiB) and many small files, hashed on several threads.
    std::vector<TreeFile> files = {{"EMPTY", ""},
                                   {"ONE", "1"},
                                   {"BLOCK", "", 1 << 20},
                                   {"BLOCK1", "", (1 << 20) + 1},
                                   {"LARGE", "", 3300000}};
    // The sizes grow from 0 through 97 to 337657 bytes, so the small files include another empty
    // one and few end on a sector boundary.
    for (int i = 0; i < 60; ++i)
        files.push_back({"SMALL/F" + std::to_string(100 + i), "", uint64_t(97 * i * i)});
    make_tree(dir.file("many"), files);
    ASSERT_EQ(make_image(dir.file("many"), dir.file("many.iso")), "");
    for (const std::string& source : {dir.file("many"), dir.file("many.iso")}) {
        SCOPED_TRACE(source);
        std::string result = dir.file("digest.dr2");
        // Both passes write to the same name, so the first pass's result is removed before the
        // second.
        std::remove(result.c_str());
        ASSERT_EQ(run_program(DRAVIK, {"-q", source, result}).exit_code, 0);
        ResultContent c = read_result(result);
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.present);
        ASSERT_EQ(c.records.size(), files.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            // Turns a record path into one below the source folder: ?:\SMALL\F100 loses its first
            // three characters and becomes SMALL/F100.
            std::string path = c.records[i].path.substr(3);
            std::replace(path.begin(), path.end(), '\\', '/');
            // The digest is taken from the original tree in the image pass too, so that pass also
            // shows that the right bytes were found in the image.
            RunResult sum = run_program(find_on_path("sha256sum"), {dir.file("many/" + path)});
            EXPECT_TRUE(ext.files[i].has_digest) << path;
            EXPECT_EQ(hex(ext.files[i].sha256), sum.out.substr(0, 64)) << path;
        }
    }
    std::string result = dir.file("none.dr2");
    ASSERT_EQ(run_program(DRAVIK, {"-q", "--no-digest", dir.file("many.iso"), result}).exit_code,
              0);
    Extension ext = ext_read_path(result);
    ASSERT_TRUE(ext.present);
    for (const ExtFile& f : ext.files) {
        EXPECT_FALSE(f.has_digest);
        EXPECT_EQ(f.sha256, (std::array<uint8_t, SHA256_SIZE>{}));
        // Leaving out the digests must not leave out the reading: each file is still read to its
        // full size.
        EXPECT_EQ(f.bytes_read, f.size);
    }
}

TEST_F(Extension_, TheChecksumListStateOfEachFile) {
    make_tree(dir.file("listed"), {{"GOOD", "abc"}, {"BAD", "abd"}, {"FREE", "x"}});
    // The same digest is listed for two files whose contents differ in one letter, so only one of
    // them can match. FREE and the list itself have no line.
    write_file(dir.file("listed/MD5SUMS"), "900150983cd24fb0d6963f7d28e17f72  GOOD\n"
                                           "900150983cd24fb0d6963f7d28e17f72  BAD\n");
    std::string result = dir.file("lists.dr2");
    RunResult r = run_program(DRAVIK, {"-q", dir.file("listed"), result});
    // Every file can be read here; the mismatch alone makes the run fail.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    ResultContent c = read_result(result);
    Extension ext = ext_read_path(result);
    ASSERT_TRUE(ext.present);
    // Keyed by path, so the check does not depend on record order; comparing whole maps also
    // catches a record too many or too few.
    std::map<std::string, uint8_t> state;
    for (size_t i = 0; i < c.records.size(); ++i)
        state[c.records[i].path] = ext.files[i].list_state;
    EXPECT_EQ(state, (std::map<std::string, uint8_t>{{"?:\\BAD", EXT_LIST_MISMATCH},
                                                     {"?:\\FREE", EXT_LIST_NONE},
                                                     {"?:\\GOOD", EXT_LIST_MATCHED},
                                                     {"?:\\MD5SUMS", EXT_LIST_NONE}}));
}

} // namespace
