// End-to-end runs of the tester on ISO 9660 images that the old tree reading got wrong: deep
// trees that Rock Ridge relocated, a file of two extents, a folder loop and a short image; the
// result file read back and checksum lists on the disc checked.
#include "tests/support/disc_tree.h"
#include "tests/support/iso_edit.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// DRAVIK_EXE has to be defined outside this file as a string naming the program under test;
// DRAVIKLOG_EXE, used further down, is needed in the same way.
const std::string DRAVIK = DRAVIK_EXE;
// An ISO 9660 image is addressed by sector number, so a number read from the image is multiplied
// by this to give a byte offset.
constexpr size_t SECTOR = 2048;

// Keeps the order of the records, so a comparison with this list checks their order as well as
// their names.
std::vector<std::string> paths_of(const ResultContent& c) {
    std::vector<std::string> paths;
    for (const ResultRecord& r : c.records) paths.push_back(r.path);
    return paths;
}

// GoogleTest builds a new fixture object for each test, so each test works in its own temporary
// folder and file names such as disc.iso can be used again.
class IsoTester : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
        if (find_on_path("md5sum").empty()) GTEST_SKIP() << "needs md5sum";
    }
    // Runs in the temporary folder, so a test may pass plain names such as "disc.iso" as well as
    // full paths.
    RunResult dravik(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path();
        return run_program(DRAVIK, args, o);
    }
    // The ASSERT leaves only this helper: after a failed command the test is marked as failed, but
    // its body goes on.
    void sh(const std::string& cwd, const std::string& command) {
        RunOptions o;
        o.cwd = cwd;
        ASSERT_EQ(run_program("/bin/sh", {"-c", command}, o).exit_code, 0) << command;
    }
    TempDir dir;
};

TEST_F(IsoTester, RelocatedFoldersStandInTheirPlacesAndTheirListPasses) {
    make_tree(dir.file("tree"),
              {{"a/b/c/d/e/f/g/h/i/j/deep.txt", "", 9000}, {"a/b/c/d/e/f/g/h/top.txt", "top\n"}});
    // The list is written into the tree before the image is made, so it is itself a file on the
    // disc and gets a record.
    sh(dir.file("tree"), "md5sum a/b/c/d/e/f/g/h/i/j/deep.txt a/b/c/d/e/f/g/h/top.txt > MD5SUMS");
    struct Case {
        const char* what;
        std::vector<std::string> maker;
        // The expected folder count includes the root: a to j are ten folders, which makes 11, and
        // a holding folder left on the disc for relocated ones makes 12.
        int32_t dirs;
    };
    std::string genisoimage = find_on_path("genisoimage");
    // The first string is the program and the rest its arguments. The image path is appended
    // straight after them, so each list has to end with the option that takes it.
    std::vector<Case> cases = {
        {"xorriso", {find_on_path("xorriso"), "-compliance", "deep_paths_off", "-outdev"}, 11}};
    if (!genisoimage.empty())
        cases.push_back({"genisoimage", {genisoimage, "-quiet", "-R", "-o"}, 12}); // rr_moved
    else
        std::printf("genisoimage is not installed: its relocation not tried\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args(c.maker.begin() + 1, c.maker.end());
        args.push_back(dir.file("disc.iso"));
        // An empty genisoimage path cannot match here, because SetUp has already made sure that
        // xorriso was found.
        if (c.maker[0] == genisoimage)
            args.push_back(dir.file("tree"));
        else
            args.insert(args.end(), {"-map", dir.file("tree"), "/"});
        // Both makers write to the same name, so the earlier image goes first. On the first pass
        // there is nothing to remove and the failure is ignored.
        std::remove(dir.file("disc.iso").c_str());
        ASSERT_EQ(run_program(c.maker[0], args).exit_code, 0);
        std::remove(dir.file("disc.dr2").c_str());
        RunResult r = dravik({"-q", dir.file("disc.iso"), dir.file("disc.dr2")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
        ResultContent res = read_result(dir.file("disc.dr2"));
        // The files of a folder come before those of its subfolders, so top.txt precedes
        // i\j\deep.txt. The deep file must appear under its original path, whichever way the maker
        // moved its folder.
        EXPECT_EQ(paths_of(res),
                  (std::vector<std::string>{"?:\\MD5SUMS", "?:\\a\\b\\c\\d\\e\\f\\g\\h\\top.txt",
                                            "?:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\deep.txt"}));
        EXPECT_EQ(header_i32(res.header, HDR_DIR_COUNT), c.dirs);
        EXPECT_EQ(header_i32(res.header, HDR_BAD_COUNT), 0);
    }
}

// A Rock Ridge name with a line end and a backslash is stored with "?" in their places, yet the
// checksum list made on the folder (which names the file as the mounted disc shows it) finds it.
TEST_F(IsoTester, ANameWithALineEndIsStoredSafelyAndItsListPasses) {
    if (find_on_path("sha256sum").empty()) GTEST_SKIP() << "needs sha256sum";
    make_tree(dir.file("tree"), {{"new\nline.txt", "x"}, {"back\\slash.txt", "y"}});
    sh(dir.file("tree"), "sha256sum ./* > SHA256SUMS");
    sh(dir.path(), "xorriso -outdev disc.iso -map tree / >/dev/null 2>&1");
    RunResult r = dravik({"-q", "disc.iso", "disc.dr2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    ResultContent res = read_result(dir.file("disc.dr2"));
    EXPECT_EQ(paths_of(res), (std::vector<std::string>{"?:\\SHA256SUMS", "?:\\back?slash.txt",
                                                       "?:\\new?line.txt"}));
}

TEST_F(IsoTester, AFileOfTwoExtentsIsOneRecordHashedAcrossBoth) {
    // 10,561 bytes: the split after four sectors leaves 8,192 bytes in the first extent and 2,369
    // in the second, which ends inside a sector. The first part must be whole sectors, since an
    // extent starts on a sector boundary.
    const size_t size = 5 * SECTOR + 321;
    make_tree(dir.file("tree"), {{"BIG.BIN", "", size}, {"SMALL.TXT", "small\n"}});
    sh(dir.file("tree"), "sha256sum BIG.BIN SMALL.TXT > SHA256SUMS");
    // Without Rock Ridge the file is found in the image by its plain primary name, "BIG.BIN;1",
    // which the split below looks up. An empty return means that the image was made.
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "off"}), "");
    write_file(dir.file("split.iso"),
               iso_split_in_two(read_file(dir.file("disc.iso")), "BIG.BIN;1", 4 * SECTOR, 0));
    RunResult r = dravik({"-q", dir.file("split.iso"), dir.file("split.dr2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ResultContent res = read_result(dir.file("split.dr2"));
    // Three records, not four: the second extent must not show up as a file of its own. This is an
    // ASSERT because the first record is indexed next.
    ASSERT_EQ(res.records.size(), 3u);
    EXPECT_EQ(res.records[0].path, "?:\\BIG.BIN");
    EXPECT_EQ(res.records[0].size, int32_t(size));
    EXPECT_EQ(header_i32(res.header, HDR_OK_COUNT), 3);
}

TEST_F(IsoTester, ADvdFileOfTwoExtentsIsOneRecordAtItsSize) {
    // A sparse file of 4,700 MiB needs two extents; the image xorriso writes of it is not sparse.
    if (std::filesystem::space(dir.path()).available < (uint64_t(12) << 30))
        GTEST_SKIP() << "needs 12 GiB free for an image of 4.7 GB";
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    write_file(dir.file("tree/DVD.BIN"), "");
    // Cast before the shift, since 4700 << 20 is 4,928,307,200 and does not fit in 32 bits. That
    // is also more than the 32-bit length field of one directory record can hold, hence the two
    // extents.
    ASSERT_EQ(truncate(dir.file("tree/DVD.BIN").c_str(), int64_t(4700) << 20), 0);
    RunResult made =
        run_program(find_on_path("xorriso"), {"-as", "mkisofs", "-iso-level", "3", "-R", "-o",
                                              dir.file("dvd.iso"), dir.file("tree")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::filesystem::remove_all(dir.file("tree"));
    RunResult r = dravik({"-q", dir.file("dvd.iso"), dir.file("dvd.dr2")});
    // The image is removed as soon as the run ends, to give the space back early; the checks below
    // need only the result file.
    std::filesystem::remove(dir.file("dvd.iso"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ResultContent res = read_result(dir.file("dvd.dr2"));
    EXPECT_EQ(paths_of(res), (std::vector<std::string>{"?:\\A.TXT", "?:\\DVD.BIN"}));
    EXPECT_EQ(header_i32(res.header, HDR_OK_COUNT), 2);
    RunResult report = run_program(DRAVIKLOG_EXE, {dir.file("dvd.dr2"), dir.file("dvd.log")});
    EXPECT_NE(read_file(dir.file("dvd.log")).find("?:\\DVD.BIN [#2, 4700M]"), std::string::npos);
}

TEST_F(IsoTester, AFolderLoopIsEnteredOnceAndCountedUnreadable) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}, {"SUB/B.TXT", "b"}, {"SUB/DEEP/C.TXT", "c"}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "off"}), "");
    std::string image = read_file(dir.file("disc.iso"));
    // In a directory record the sector of the extent stands at offset 2, stored in both byte
    // orders, so the new value is written with iso_put_733 to keep the two halves equal.
    uint32_t sub = iso_u32_at(image, iso_record_of(image, "SUB") + 2);
    // SUB/DEEP now points at the sectors of SUB itself, so entering it would list B.TXT and DEEP
    // again without end. C.TXT can no longer be reached, which is why it is missing from the
    // expected paths.
    iso_put_733(image, iso_record_of(image, "DEEP") + 2, sub);
    write_file(dir.file("loop.iso"), image);
    RunResult r = dravik({"-q", dir.file("loop.iso"), dir.file("loop.dr2")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Messages give the path in the lower case that Linux would show, while the records checked
    // below keep the capitals of the disc.
    EXPECT_NE(r.err.find("/sub/deep is a folder entered already (a loop)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cannot read the folder sub/deep"), std::string::npos) << r.err;
    ResultContent res = read_result(dir.file("loop.dr2"));
    EXPECT_EQ(res.header.bytes[HDR_SCAN_FINISHED], 0);
    EXPECT_EQ(paths_of(res), (std::vector<std::string>{"?:\\A.TXT", "?:\\SUB\\B.TXT"}));
}

TEST_F(IsoTester, AShortImageIsTestedAfterOneWarning) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}, {"ZZ.BIN", "", 300000}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "off"}), "");
    std::string image = read_file(dir.file("disc.iso"));
    // The primary volume descriptor is in sector 16, and its field at offset 80 gives the size of
    // the volume in sectors.
    uint32_t volume = iso_u32_at(image, 16 * SECTOR + 80);
    uint32_t big = iso_u32_at(image, iso_record_of(image, "ZZ.BIN;1") + 2);
    // The cut has to fall before the stated end of the volume, or the image would not be short at
    // all.
    ASSERT_LT(big + 10, volume);
    // ZZ.BIN needs 147 sectors for its 300,000 bytes and keeps only its first ten, so its record
    // exists but its data cannot be read to the end.
    write_file(dir.file("short.iso"), image.substr(0, (big + 10) * SECTOR));
    RunResult r = dravik({"-q", dir.file("short.iso"), dir.file("short.dr2")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::string warning = "the image holds " + std::to_string(big + 10) + " of " +
                          std::to_string(volume) + " sectors";
    size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The search starts again one character past the first hit, so a repeated warning would be
    // found.
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
    ResultContent res = read_result(dir.file("short.dr2"));
    ASSERT_EQ(res.records.size(), 2u);
    // The record keeps the full size stated by the directory, not the 20,480 bytes that are left.
    EXPECT_EQ(res.records[1].size, 300000);
    EXPECT_EQ(header_i32(res.header, HDR_OK_COUNT), 1);
}

// No file tested is never "passed": an image cut inside its root folder, and a source without
// files, each say why.
TEST_F(IsoTester, AVerdictWithoutATestedFileSaysWhy) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "off"}), "");
    std::string image = read_file(dir.file("disc.iso"));
    // The root folder's own record lies at offset 156 of the descriptor, with its sector at offset
    // 2 of that record. Cutting there keeps the descriptor readable but none of the root folder.
    uint32_t root = iso_u32_at(image, 16 * SECTOR + 156 + 2);
    write_file(dir.file("cut.iso"), image.substr(0, root * SECTOR));
    std::filesystem::create_directories(dir.file("empty"));
    struct Case {
        std::string source;
        int exit_code;
        const char* verdict;
    } cases[] = {
        {dir.file("cut.iso"), 1, "No file was tested: the folder / cannot be read.\n"},
        {dir.file("empty"), 0, "No file was tested: the source holds none.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source);
        RunResult r = dravik({"-q", k.source, dir.file("v.dr2")});
        std::remove(dir.file("v.dr2").c_str());
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        // Takes the last line of the output: the search starts before the final line end, so
        // "x\nabc\n" gives "abc\n". With a single line rfind returns npos, and adding 1 wraps to
        // 0, which takes the whole text.
        EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), k.verdict) << r.out;
        r = dravik({"-qn", k.source, dir.file("v.dr2")}); // scanned only: the same
        std::remove(dir.file("v.dr2").c_str());
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), k.verdict) << r.out;
    }
}

// A disc of primary names alone: the names are those Linux shows (lower case, no version, no
// dot before it), so that the checksum list of the result file passes on the files as mounted;
// the records keep the disc's capitals.
TEST_F(IsoTester, PrimaryNamesAreShownAsLinuxShowsThem) {
    if (find_on_path("sha256sum").empty()) GTEST_SKIP() << "needs sha256sum";
    make_tree(
        dir.file("tree"),
        {{"readme.txt", "read me"}, {"data/a.bin", "", 5000}, {"data/noext", "no extension"}});
    // Neither set of arguments asks for Rock Ridge or Joliet names, so the disc carries primary
    // names only. The paths are relative, so the maker has to run in the temporary folder.
    struct Maker {
        const char* tool;
        std::vector<std::string> args;
    } makers[] = {
        {"xorriso", {"-as", "mkisofs", "--norock", "-o", "disc.iso", "tree"}},
        {"genisoimage", {"-quiet", "-o", "disc.iso", "tree"}},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.tool);
        std::string tool = find_on_path(m.tool);
        // Only genisoimage can be missing here, as SetUp skips the test without xorriso.
        if (tool.empty()) {
            std::printf("%s is not installed: its image not tested\n", m.tool);
            continue;
        }
        std::remove(dir.file("disc.iso").c_str());
        std::remove(dir.file("p.dr2").c_str());
        RunOptions o;
        o.cwd = dir.path();
        ASSERT_EQ(run_program(tool, m.args, o).exit_code, 0);
        RunResult r = dravik({"-q", "disc.iso", "p.dr2"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // README.TXT comes first although DATA sorts before it, because files of a folder precede
        // its subfolders.
        EXPECT_EQ(
            paths_of(read_result(dir.file("p.dr2"))),
            (std::vector<std::string>{"?:\\README.TXT", "?:\\DATA\\A.BIN", "?:\\DATA\\NOEXT"}));
        RunResult list = run_program(DRAVIKLOG_EXE, {"--sha256sum", dir.file("p.dr2")});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        write_file(dir.file("p.sha256"), list.out);
        RunOptions in_tree;
        // The source tree stands in for the mounted disc. Its names are lower case, so a list with
        // capitals, a version or a trailing dot would fail to open the files on a case-sensitive
        // file system.
        in_tree.cwd = dir.file("tree");
        RunResult check =
            run_program(find_on_path("sha256sum"), {"-c", dir.file("p.sha256")}, in_tree);
        EXPECT_EQ(check.exit_code, 0) << list.out << check.out << check.err;
        EXPECT_EQ(check.out, "readme.txt: OK\ndata/a.bin: OK\ndata/noext: OK\n");
    }
}

} // namespace
