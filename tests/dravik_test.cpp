// End-to-end runs of the tester on ISO 9660 images made by xorriso and on folders: the result
// file read back with the record reader, its header, the report that draviklog makes of it, and
// the command line with its protections of existing files.
#include "cdrom/cd_drive.h"
#include "platform/cd_linux.h"
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// DRAVIK_EXE and DRAVIKLOG_EXE have to be macros that expand to strings; they name the two
// programs that the tests start as separate processes.
const std::string DRAVIK = DRAVIK_EXE;
const std::string DRAVIKLOG = DRAVIKLOG_EXE;

// Names in 8.3 capitals read the same from every tree of an image; "Notes.txt" shows which tree
// was read.
const std::vector<TreeFile> DISC = {
    {"README", "read me\n"},           {"EMPTY.TXT", ""},
    {"Notes.txt", "", 5000},           {"SETUP.EXE", "", 183000},
    {"DATA/BIG.DAT", "", 400000},      {"DATA/TABLES.IDX", "", 64},
    {"DATA/MAPS/ASIA.MAP", "", 70000}, {"DATA/MAPS/EUROPE.MAP", "", 1000},
    {"DOCS/MANUAL.DOC", "", 2000},     {"NOTHING/", "", 0},
};

// The records in scan order: in each folder its files, then its subfolders, names in byte order.
std::vector<std::string> disc_paths(const std::string& notes) {
    // A parent's files come before its subfolders, so DATA\TABLES.IDX stands before
    // DATA\MAPS\ASIA.MAP. NOTHING holds no file and so has no record here, though the folder count
    // includes it. "Notes.txt" and "NOTES.TXT" both sort between EMPTY.TXT and README, so one
    // order fits either spelling.
    return {"?:\\EMPTY.TXT",
            "?:\\" + notes,
            "?:\\README",
            "?:\\SETUP.EXE",
            "?:\\DATA\\BIG.DAT",
            "?:\\DATA\\TABLES.IDX",
            "?:\\DATA\\MAPS\\ASIA.MAP",
            "?:\\DATA\\MAPS\\EUROPE.MAP",
            "?:\\DOCS\\MANUAL.DOC"};
}
// 661072 bytes. The 8 is the text of README, and EMPTY.TXT adds nothing. This has to change
// together with DISC, since the header's totals are compared with it.
const int32_t DISC_BYTES = 8 + 5000 + 183000 + 400000 + 64 + 70000 + 1000 + 2000;

// Reads the field as signed 32 bits, so a total that had wrapped would show up as a negative
// number in a failing check.
int32_t counter(const ResultContent& r, size_t field) {
    return header_i32(r.header, field);
}

// Sector 16 covers bytes 32768 to 34815, so an image must have at least 34816 bytes. A shorter or
// unreadable one gives an empty string, which cannot equal the fixed-length string of
// descriptor_of, so the comparison fails instead of passing on nothing.
std::string sector16(const std::string& image) {
    std::string bytes = read_file(image);
    return bytes.size() >= 17 * 2048 ? bytes.substr(16 * 2048, 2048) : std::string();
}

// The length is given explicitly because the descriptor may hold zero bytes, at which a plain C
// string conversion would stop.
std::string descriptor_of(const ResultContent& r) {
    return std::string(reinterpret_cast<const char*>(r.header.bytes + HDR_VOLUME_DESCRIPTOR),
                       VOLUME_DESCRIPTOR_SIZE);
}

// Googletest builds a new fixture for each test, so each starts with its own TempDir. Within one
// test the folder is shared, which is why loops that reuse a file name remove the old file first.
class Tester : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so without xorriso the tests that use
        // only folders are skipped too.
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    }
    // Runs the tester inside the temporary folder. A test may therefore pass short names such as
    // "tree" and "disc.dr2", and the messages that quote them can be compared word for word.
    RunResult dravik(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path();
        return run_program(DRAVIK, args, o);
    }
    // The list lines of the report draviklog makes of `result`, in UTF-8.
    std::vector<std::string> report_lines(const std::string& result) {
        std::string log = dir.file("report.log");
        // Several tests ask for more than one report. Removing the last one makes sure that its
        // text cannot be taken for the new report if draviklog fails.
        std::remove(log.c_str());
        RunResult r = run_program(DRAVIKLOG, {result, log});
        // Not an ASSERT, which cannot be used in a function that returns a value. After a failure
        // the caller still gets the lines there are, possibly none.
        EXPECT_EQ(r.exit_code, 0) << r.out;
        std::vector<std::string> lines;
        std::string text = read_file(log);
        size_t start = 0;
        // Splits at CR LF only, so a lone line feed stays inside its line, where the test of
        // control characters looks for it. For "a\r\nb" the first turn stores "a" and moves start
        // to 3; the second finds no line end, stores "b" and moves start to 6, past the end, which
        // stops the loop.
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
    TempDir dir;
};

// One way of presenting the same tree to the tester. The options must not be empty, because the
// loop looks at the first of them to tell a folder from an image.
struct Variant {
    const char* what;
    std::vector<std::string> options; // xorriso options; "folder" for the tree itself
    const char* notes;                // how the mixed-case name reads
};

// Runs the tester on one tree in four forms and expects the same records each time, apart from the
// spelling of Notes.txt. What may differ is checked by form: the descriptor, the source block, the
// ranges and the name blocks.
TEST_F(Tester, ImagesOfEveryNameTreeAndTheFolderGiveTheirRecordsAndHeader) {
    make_tree(dir.file("tree"), DISC);
    const Variant variants[] = {
        {"Rock Ridge", {"-rockridge", "on", "-joliet", "on"}, "Notes.txt"},
        {"Joliet", {"-rockridge", "off", "-joliet", "on"}, "Notes.txt"},
        {"primary names", {"-rockridge", "off", "-joliet", "off"}, "NOTES.TXT"},
        {"folder", {"folder"}, "Notes.txt"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        std::string source = dir.file("tree");
        bool folder = v.options[0] == "folder";
        if (!folder) {
            source = dir.file("disc.iso");
            // The three image forms share one file name, so the image of the form before has to go
            // before the next is made.
            std::remove(source.c_str());
            std::string err = make_image(dir.file("tree"), source, v.options);
            ASSERT_EQ(err, "");
        }
        std::string result = dir.file("disc.dr2");
        // Without --force an existing result file is refused with exit code 2, so the second form
        // would fail if the first one's result were still there.
        std::remove(result.c_str());
        RunResult r = dravik({"-q", source, result});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Report:       draviklog " + result), std::string::npos) << r.out;

        ResultContent c = read_result(result);
        ASSERT_TRUE(c.opened);
        EXPECT_EQ(header_u32(c.header, HDR_VERSION), 1u);
        EXPECT_EQ(c.header.bytes[HDR_SCAN_FINISHED], 1);
        EXPECT_EQ(counter(c, HDR_FILE_COUNT), 9);
        // The root counts as a folder: root, DATA, DATA/MAPS, DOCS and the empty NOTHING make
        // five.
        EXPECT_EQ(counter(c, HDR_DIR_COUNT), 5);
        EXPECT_EQ(counter(c, HDR_TOTAL_SIZE), DISC_BYTES);
        EXPECT_EQ(counter(c, HDR_CHECK_FILE_COUNT), 9);
        EXPECT_EQ(counter(c, HDR_CHECK_SIZE), DISC_BYTES);
        EXPECT_EQ(counter(c, HDR_OK_COUNT), 9);
        EXPECT_EQ(counter(c, HDR_OK_SIZE), DISC_BYTES);
        EXPECT_EQ(counter(c, HDR_BAD_COUNT), 0);
        EXPECT_EQ(counter(c, HDR_NOT_OPEN_COUNT), 0);
        // The records, then the totals block and a file block per record; primary names have a
        // name block each, for the name in lower case that Linux shows; an image's ranges outside
        // files and its source block after them.
        size_t names = std::string(v.what) == "primary names" ? 9 : 0;
        Extension ext = ext_read_path(result);
        EXPECT_EQ(ext.has_source, !folder);
        EXPECT_EQ(ext.ranges.empty(), folder);
        // An image adds one block for each range and one for its source. A folder has neither, so
        // its result is the header and 9 + 1 + 9 = 19 blocks of RECORD_SIZE.
        size_t sweep_blocks = folder ? 0 : ext.ranges.size() + 1;
        EXPECT_EQ(c.bytes,
                  RESULT_HEADER_SIZE + (9 + 1 + 9 + names + sweep_blocks) * RECORD_SIZE);
        if (folder) {
            // The note must appear on standard error even though the run was given -q.
            EXPECT_NE(r.err.find("no volume descriptor"), std::string::npos) << r.err;
            EXPECT_EQ(c.header.bytes[HDR_VOLUME_DESCRIPTOR], 0);
        } else {
            // The header must hold the image's sector 16 byte for byte, not a rebuilt or shortened
            // copy.
            EXPECT_EQ(descriptor_of(c), sector16(source));
        }

        std::vector<std::string> want = disc_paths(v.notes);
        ASSERT_EQ(c.records.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(c.records[i].number, int32_t(i + 1));
            EXPECT_EQ(c.records[i].path, want[i]);
            // Compared for equality, not masked, so an additional flag on a record fails the test
            // as well.
            EXPECT_EQ(c.records[i].flags, FR_TESTED) << want[i];
        }
        // Index 3 is SETUP.EXE in the order of disc_paths: EMPTY.TXT, the notes and README come
        // before it.
        EXPECT_EQ(c.records[3].size, 183000);

        // The report lists every file as passed, in record order.
        std::vector<std::string> lines = report_lines(result);
        // A passed file's line has an eight-character lead, then the path, then " [#" and its
        // details. From " +      ?:\README [#3, 8b]" the loop takes "?:\README". A file listed
        // with another lead is left out, so the comparison with the wanted paths fails.
        std::vector<std::string> listed;
        for (const std::string& l : lines)
            if (l.rfind(" +      ", 0) == 0) listed.push_back(l.substr(8, l.find(" [#") - 8));
        EXPECT_EQ(listed, want);
        if (folder) {
            bool none = false;
            for (const std::string& l : lines)
                if (l.find("Label:         [* none *]") != std::string::npos) none = true;
            EXPECT_TRUE(none) << "the card of a folder shows no label";
        }
    }
}

// The full record path would be 105 characters long. The stored one keeps the first folder and the
// file name and puts "..." for the two folders between, which makes 52. The image and the folder
// have to give the same result.
TEST_F(Tester, LongPathsAreShortenedInTheirMiddleAndStillTested) {
    const std::string deep =
        "A_RATHER_LONG_FOLDER_NAME_NUMBER_ONE/A_RATHER_LONG_FOLDER_NAME_NUMBER_TWO/"
        "AND_A_THIRD_ONE_TOO";
    make_tree(dir.file("tree"), {{deep + "/FILE.TXT", "x"}, {"SHORT.TXT", "y"}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "on"}), "");
    // The image is made before this loop, so both passes see the same tree and only the result
    // file has to be cleared between them.
    for (const std::string& source : {dir.file("disc.iso"), dir.file("tree")}) {
        SCOPED_TRACE(source);
        std::string result = dir.file("long.dr2");
        std::remove(result.c_str());
        RunResult r = dravik({"-q", source, result});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ResultContent c = read_result(result);
        ASSERT_EQ(c.records.size(), 2u);
        // Record 1 is the deep file, because SHORT.TXT lies in the root and a folder's own files
        // come before those of its subfolders.
        EXPECT_EQ(c.records[1].path, "?:\\A_RATHER_LONG_FOLDER_NAME_NUMBER_ONE\\...\\FILE.TXT");
        EXPECT_EQ(c.records[1].flags, FR_TESTED);
        // The shortened record no longer tells where the file lies, so the warning has to give the
        // whole path.
        EXPECT_NE(r.err.find("/" + deep + "/FILE.TXT"), std::string::npos) << r.err;
    }
}

// Files are created in a scrambled order, and the records must still come out sorted, numbered
// from 1 without a gap or a repeat.
TEST_F(Tester, ManyFilesAreNumberedInNameOrderAndReadOnceEach) {
    std::vector<TreeFile> files;
    for (int i = 0; i < 400; ++i) {
        char name[32];
        // 7919 and 400 have no common factor, so the 400 values of i give 400 different names. The
        // first three are F0000, F0319 and F0238.
        std::snprintf(name, sizeof name, "F%04d.BIN", (i * 7919) % 400); // not in creation order
        // The sizes differ from file to file, from 1 byte up to 1 + 399 * 37 = 14764.
        files.push_back({std::string("MANY/") + name, "", uint64_t(1 + i * 37)});
    }
    make_tree(dir.file("tree"), files);
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    RunResult r = dravik({"-q", dir.file("disc.iso"), dir.file("many.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("many.dr2"));
    ASSERT_EQ(c.records.size(), 400u);
    for (size_t i = 0; i < c.records.size(); ++i) {
        char want[40];
        // Since the names run from F0000 to F0399 without a gap, the index of a record is also the
        // number in its name.
        std::snprintf(want, sizeof want, "?:\\MANY\\F%04zu.BIN", i);
        EXPECT_EQ(c.records[i].path, want);
        EXPECT_EQ(c.records[i].number, int32_t(i + 1));
        EXPECT_EQ(c.records[i].flags, FR_TESTED);
    }
    // The root and MANY.
    EXPECT_EQ(counter(c, HDR_DIR_COUNT), 2);
}

// Characters that the code page has are stored as its single bytes; those it lacks, and bytes that
// are not valid UTF-8, become "?".
TEST_F(Tester, NamesAreStoredInCodePage437) {
    // The literal is cut after \xff because the "b" of "byte" is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    make_tree(dir.file("tree"), {{"Ünï cødé €.txt", "x"},
                                 {"bad\xff"
                                  "byte",
                                  "y"}});
    RunResult r = dravik({"-q", dir.file("tree"), dir.file("cp.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("cp.dr2"));
    ASSERT_EQ(c.records.size(), 2u);
    // Byte order of the UTF-8 names: "bad\xff..." before "\xc3\x9c...".
    EXPECT_EQ(c.records[0].path, "?:\\bad?byte");
    // Code page 437 has Ü as 9A, ï as 8B and é as 82. It has neither ø nor the euro sign, so these
    // two are the question marks.
    EXPECT_EQ(c.records[1].path, "?:\\\x9An\x8B c?d\x82 ?.txt");
}

// A line feed or a backslash in a name could be taken for the end of a report line or for a folder
// separator. The record gets "?" for each such character, while the warning shows the real name
// with escapes.
TEST_F(Tester, NamesThatWouldBreakAReportLineAreStoredWithQuestionMarks) {
    make_tree(dir.file("tree"),
              {{"EVIL\nLINE.TXT", "a"}, {"dos\\name.txt", "b"}, {"D\r\n/F\x01.TXT", "c"}});
    RunResult r = dravik({"-q", dir.file("tree"), dir.file("n.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("n.dr2"));
    std::vector<std::string> paths;
    for (const ResultRecord& rec : c.records) paths.push_back(rec.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"?:\\EVIL?LINE.TXT", "?:\\dos?name.txt",
                                               "?:\\D??\\F?.TXT"}));
    // The tail has to follow the name directly. The warning for the file in folder D therefore
    // cannot stand in for the folder's own warning, although its path begins with the same text.
    const char* tail = ": recorded with \"?\" for each control character and \"\\\" in the name\n";
    for (const char* name :
         {"/EVIL\\nLINE.TXT", "/dos\\\\name.txt", "/D\\r\\n", "/D\\r\\n/F\\x01.TXT"})
        EXPECT_NE(r.err.find(std::string("dravik: warning: ") + name + tail), std::string::npos)
            << r.err;
    // Four names were changed, three files and one folder. A raw line feed printed from a name
    // would push the count above 5.
    size_t lines = 0;
    for (char ch : r.err) lines += ch == '\n';
    EXPECT_EQ(lines, 5u) << r.err; // the note on the volume descriptor, and a line a name
    std::vector<std::string> report = report_lines(dir.file("n.dr2"));
    // report_lines splits at CR LF, so a line feed left in a line could only have come from inside
    // the report's text.
    for (const std::string& l : report) EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_NE(std::find(report.begin(), report.end(), " +      ?:\\EVIL?LINE.TXT [#1, 1b]"),
              report.end());
}

// The tester must neither follow links, whether to a file, to a folder or to nothing, nor open a
// FIFO. They are counted in a note, and the run still ends with 0.
TEST_F(Tester, FolderPassesOverLinksAndSpecialFilesWithoutOpeningThem) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}, {"SUB/B.TXT", "b"}});
    ASSERT_EQ(symlink("A.TXT", dir.file("tree/LINK.TXT").c_str()), 0);
    ASSERT_EQ(symlink("SUB", dir.file("tree/LINKDIR").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", dir.file("tree/DANGLING").c_str()), 0);
    // Opening a FIFO for reading waits for a writer. As none exists here, a tester that opened it
    // would hang instead of failing.
    ASSERT_EQ(mkfifo(dir.file("tree/SUB/PIPE").c_str(), 0644), 0); // would block an open
    RunResult r = dravik({"-q", dir.file("tree"), dir.file("f.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("f.dr2"));
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].path, "?:\\A.TXT");
    EXPECT_EQ(c.records[1].path, "?:\\SUB\\B.TXT");
    EXPECT_NE(r.err.find("passed over 3 symbolic links, 1 FIFO, socket or device\n"),
              std::string::npos)
        << r.err;
}

// Covers the two ways in which a walk could leave the disc or repeat itself: a mount of another
// file system and a bind mount of a folder already in the tree.
TEST_F(Tester, FolderDoesNotEnterOtherFileSystemsNorAFolderTwice) {
    make_tree(dir.file("tree"),
              {{"A.TXT", "a"}, {"IN/B.TXT", "b"}, {"OTHER/", "", 0}, {"AGAIN/", "", 0}});
    // The user is checked first, so mount is not even tried without root. A failed mount, as in a
    // restricted container, also skips the test.
    if (getuid() != 0 ||
        run_program("/bin/mount", {"-t", "tmpfs", "none", dir.file("tree/OTHER")}).exit_code != 0)
        GTEST_SKIP() << "needs root and mount for a tmpfs and a bind mount";
    // Written after the mount, so the file lies on the tmpfs. If the tester entered OTHER, C.TXT
    // would turn up in the records.
    write_file(dir.file("tree/OTHER/C.TXT"), "c");
    // A bind mount stays on the same file system, so the check for other file systems does not
    // catch it; the folder has to be recognised as one already visited. If the mount fails, AGAIN
    // is an empty folder and the rest of the test still holds.
    bool bound = run_program("/bin/mount", {"--bind", dir.file("tree/IN"), dir.file("tree/AGAIN")})
                     .exit_code == 0;
    RunResult r = dravik({"-q", dir.file("tree"), dir.file("m.dr2")});
    // Both mounts are taken down before the first ASSERT. A failing ASSERT leaves the test at
    // once, and the mounts would then remain inside the temporary folder.
    run_program("/bin/umount", {dir.file("tree/OTHER")});
    if (bound) run_program("/bin/umount", {dir.file("tree/AGAIN")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("m.dr2"));
    std::vector<std::string> paths;
    for (const ResultRecord& rec : c.records) paths.push_back(rec.path);
    // AGAIN sorts before IN: the bind mount is entered first, and IN counts as seen before.
    std::vector<std::string> want = {"?:\\A.TXT", bound ? "?:\\AGAIN\\B.TXT" : "?:\\IN\\B.TXT"};
    EXPECT_EQ(paths, want);
    EXPECT_NE(r.err.find("1 folder on another file system"), std::string::npos) << r.err;
    if (bound) {
        EXPECT_NE(r.err.find("1 folder seen before"), std::string::npos) << r.err;
    }
}

// A mount point is a folder to the tester, yet the result must hold the disc's volume descriptor
// and the same paths as a run on the image itself.
TEST_F(Tester, AMountedImageGivesTheImagesReport) {
    make_tree(dir.file("tree"), DISC);
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "on"}), "");
    fs::create_directory(dir.file("mnt"));
    if (getuid() != 0 ||
        run_program("/bin/mount", {"-o", "loop,ro", dir.file("disc.iso"), dir.file("mnt")})
                .exit_code != 0)
        GTEST_SKIP() << "needs root, a loop device and the kernel's iso9660 file system";
    RunResult folder = dravik({"-q", dir.file("mnt"), dir.file("mounted.dr2")});
    // Unmounted before any ASSERT can leave the test, as in the test of other file systems.
    run_program("/bin/umount", {dir.file("mnt")});
    RunResult image = dravik({"-q", dir.file("disc.iso"), dir.file("image.dr2")});
    ASSERT_EQ(folder.exit_code, 0) << folder.err;
    ASSERT_EQ(image.exit_code, 0) << image.err;
    ResultContent m = read_result(dir.file("mounted.dr2"));
    ResultContent i = read_result(dir.file("image.dr2"));
    // A plain folder leaves these bytes zero, so this shows that the tester got the descriptor for
    // the mount point as well.
    EXPECT_EQ(descriptor_of(m), sector16(dir.file("disc.iso")));
    ASSERT_EQ(m.records.size(), i.records.size());
    for (size_t k = 0; k < m.records.size(); ++k) EXPECT_EQ(m.records[k].path, i.records[k].path);
}

// Attaches the image to a loop device, so that the tester reads a block device instead of a
// regular file. The records and the descriptor must not change.
TEST_F(Tester, ABlockDeviceIsReadLikeItsImage) {
    make_tree(dir.file("tree"), DISC);
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "on"}), "");
    // -f picks a free device, --show prints its name and -r makes it read-only. The name is needed
    // both as the source and to detach the device afterwards.
    RunResult loop = run_program("/sbin/losetup", {"-f", "--show", "-r", dir.file("disc.iso")});
    if (getuid() != 0 || loop.exit_code != 0) GTEST_SKIP() << "needs root and a loop device";
    std::string device = loop.out.substr(0, loop.out.find('\n'));
    RunResult r = dravik({"-q", device, dir.file("device.dr2")});
    // Detached before the checks, since a failing ASSERT would otherwise leave the device in use
    // after the test.
    run_program("/sbin/losetup", {"-d", device});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("device.dr2"));
    EXPECT_EQ(descriptor_of(c), sector16(dir.file("disc.iso")));
    std::vector<std::string> want = disc_paths("Notes.txt");
    ASSERT_EQ(c.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c.records[i].path, want[i]);
        EXPECT_EQ(c.records[i].flags, FR_TESTED);
    }
}

// The record and the header hold sizes in signed 32 bits, so a larger size is stored as
// 2147483647. The extension has room for the true one.
TEST_F(Tester, LargeFilesAreStoredWithTheLargestSize) {
    make_tree(dir.file("tree"), {{"SMALL.TXT", "s"}});
    {
        // A sparse file past the signed 32-bit range reads fast as zeros.
        int fd = ::open(dir.file("tree/HUGE.BIN").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 2200000000 is above 2147483647 but below 2^32, so it also fits an unsigned 32-bit
        // number. ftruncate sets the length without writing data.
        ASSERT_EQ(ftruncate(fd, 2200000000LL), 0);
        ::close(fd);
    }
    RunResult r = dravik({"-q", dir.file("tree"), dir.file("big.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("big.dr2"));
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].path, "?:\\HUGE.BIN");
    EXPECT_EQ(c.records[0].size, 2147483647);
    EXPECT_EQ(c.records[0].flags, FR_TESTED);
    // The two files add up to 2200000001 bytes. The total has to stop at the limit; wrapped to 32
    // bits it would read -2094967295.
    EXPECT_EQ(counter(c, HDR_TOTAL_SIZE), 2147483647);
    EXPECT_EQ(counter(c, HDR_OK_SIZE), 2147483647);
    // The extension keeps the true size: no warning of the cap.
    EXPECT_EQ(r.err.find("2147483647"), std::string::npos) << r.err;
    Extension ext = ext_read_path(dir.file("big.dr2"));
    ASSERT_TRUE(ext.present);
    // The extension's file blocks run parallel to the records, so entry 0 is HUGE.BIN. The total
    // is one byte more because of SMALL.TXT.
    EXPECT_EQ(ext.files[0].size, 2200000000u);
    EXPECT_EQ(ext.totals.ok_size, 2200000001u);
}

// The folder name alone has 120 characters, so a progress line with an uncut path would run past
// the edge of the terminal and leave remains that a carriage return cannot clear.
TEST_F(Tester, TheProgressLineIsDrawnOnlyOnATerminalAndCutToItsWidth) {
    std::vector<TreeFile> files;
    std::string deep(120, 'D');
    for (int i = 0; i < 50; ++i) files.push_back({deep + "/F" + std::to_string(i), "", 200000});
    make_tree(dir.file("tree"), files);
    RunResult term = run_on_terminal(DRAVIK, {dir.file("tree"), dir.file("t.dr2")});
    ASSERT_EQ(term.exit_code, 0) << term.out;
    // The sequence goes back to the first column and erases to the end of the line, so each
    // drawing replaces the one before.
    EXPECT_NE(term.out.find("\r\033[Kscanning: 1 folder, 0 files"), std::string::npos) << term.out;
    // Every progress line fits the terminal (80 columns when it cannot tell), the last left free.
    for (size_t at = 0; (at = term.out.find("\r\033[K", at)) != std::string::npos; at += 4) {
        size_t end = term.out.find_first_of("\r\n", at + 4);
        std::string line = term.out.substr(at + 4, end - at - 4);
        if (line.rfind("dravik: ", 0) == 0) continue; // a warning, after the line was cleared
        // 79 is the 80 columns less the one left free. Bytes can be counted as columns here
        // because the test's names are plain ASCII.
        EXPECT_LE(line.size(), 79u) << line;
    }
    EXPECT_NE(term.out.find("Files tested: 50 of 50"), std::string::npos);

    // -q turns the progress line off even on a terminal, and the run below shows that captured
    // output has none even without -q.
    RunResult quiet = run_on_terminal(DRAVIK, {"-q", dir.file("tree"), dir.file("q.dr2")});
    EXPECT_EQ(quiet.out.find("\033[K"), std::string::npos) << quiet.out;
    RunResult piped = dravik({dir.file("tree"), dir.file("p.dr2")});
    EXPECT_EQ(piped.err.find("\033[K"), std::string::npos) << piped.err;
}

// A run that only scans still counts as finished: the files are in the records and in the file
// count, but their flags stay 0 and the count of checked files is 0.
TEST_F(Tester, ScanOnlyRecordsEveryFileAndTestsNone) {
    make_tree(dir.file("tree"), DISC);
    RunResult r = dravik({"--scan-only", "-q", dir.file("tree"), dir.file("scan.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ResultContent c = read_result(dir.file("scan.dr2"));
    ASSERT_EQ(c.records.size(), 9u);
    for (const ResultRecord& rec : c.records) EXPECT_EQ(rec.flags, 0) << rec.path;
    EXPECT_EQ(counter(c, HDR_FILE_COUNT), 9);
    EXPECT_EQ(counter(c, HDR_CHECK_FILE_COUNT), 0);
    EXPECT_EQ(c.header.bytes[HDR_SCAN_FINISHED], 1);
}

// Follows a compressed result the whole way: the container's header, the plain result unpacked
// from it, and the report that draviklog makes of it directly.
TEST_F(Tester, CompressedResultHoldsThePlainResultUnderItsStoredName) {
    make_tree(dir.file("tree"), DISC);
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    RunResult r = dravik({"-q", dir.file("disc.iso"), dir.file("Disc.ZB2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The records are first written to a plain result file beside the compressed one, with its
    // name and the ending .dr2. After a good run only the compressed file may remain.
    EXPECT_FALSE(file_exists(dir.file("Disc.dr2"))) << "the working file is removed";
    std::string packed = read_file(dir.file("Disc.ZB2"));
    // Checked before the name is read at its offset in the header, so that the read stays inside
    // the string.
    ASSERT_GT(packed.size(), COMPRESSED_HEADER_SIZE);
    EXPECT_EQ(packed.substr(0, 4), "ZEMB");
    // The stored name ends with a zero byte, which is where this conversion stops.
    EXPECT_EQ(std::string(packed.c_str() + CH_FILE_NAME), "Disc.dr2");

    // Unpacked into a folder of its own, so that a Disc.dr2 found there can only have come from
    // the container. create_new suits the empty folder.
    TempDir out;
    std::string name;
    ASSERT_EQ(unpack_file_to(dir.file("Disc.ZB2").c_str(), out.path().c_str(),
                             UnpackMode::create_new, &name),
              UnpackError::none);
    ResultContent c = read_result(out.file(name));
    std::vector<std::string> want = disc_paths("Notes.txt");
    ASSERT_EQ(c.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(c.records[i].path, want[i]);
    EXPECT_EQ(counter(c, HDR_OK_COUNT), 9);
    EXPECT_EQ(descriptor_of(c), sector16(dir.file("disc.iso")));

    std::vector<std::string> lines = report_lines(dir.file("Disc.ZB2"));
    size_t passed = 0;
    for (const std::string& l : lines) passed += l.rfind(" +      ?:\\", 0) == 0;
    EXPECT_EQ(passed, 9u);
}

// A result file that stands where a compressed run keeps its records is called what it is.
TEST_F(Tester, AFinishedResultFileInPlaceOfTheWorkingFileIsAnExistingResultFile) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    // An ordinary run makes the plain result whose name a later run into disc.zb2 would need for
    // its working file.
    ASSERT_EQ(dravik({"-q", "tree", "disc.dr2"}).exit_code, 0);
    std::string kept = read_file(dir.file("disc.dr2"));
    // --force covers RESULT itself, not the working file, so both turns must end in the same
    // refusal.
    for (bool force : {false, true}) {
        std::vector<std::string> args = {"-q", "tree", "disc.zb2"};
        if (force) args.insert(args.begin(), "-f");
        RunResult r = dravik(args);
        EXPECT_EQ(r.exit_code, 2);
        // Standard error is compared as a whole. The note that a folder has no volume descriptor
        // is therefore absent too, which means the refusal comes first.
        EXPECT_EQ(r.err, "dravik: disc.dr2 is an existing result file; a test of disc.zb2 keeps "
                         "its records there while it runs: move it away or remove it to test "
                         "into disc.zb2\n");
        EXPECT_EQ(read_file(dir.file("disc.dr2")), kept);
        EXPECT_FALSE(file_exists(dir.file("disc.zb2")));
    }
}

// Puts each kind of thing at RESULT in turn. --force may replace a result file, plain or
// compressed, an empty file, or a link to a result file; anything else stays as it is and the run
// ends with 2.
TEST_F(Tester, ForceReplacesOnlyResultFilesAndLinks) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    ResultFileWriter old_result;
    old_result.add("?:\\OLD.TXT", 1, FR_TESTED);
    const std::string image_bytes = std::string(40000, 'i');
    // The kind says what stands at RESULT, and the loop turns it into a file, folder or link. The
    // message is the part that follows the path; an empty one marks a case in which the
    // replacement has to work.
    struct Case {
        const char* what;
        const char* kind; // what stands at RESULT; "link:X" a link to X
        bool force;
        const char* err; // standard error, "" when RESULT is replaced
    } cases[] = {
        {"a result file without --force", "result", false, ": exists; give --force to replace it"},
        {"a link without --force", "link:result", false, ": exists; give --force to replace it"},
        {"a dangling link", "link:gone", true, " is not a result file; it is never replaced"},
        {"a folder", "folder", true, " is a folder; it is never replaced"},
        {"a folder without --force", "folder", false, " is a folder; it is never replaced"},
        {"a link to a device", "link:/dev/null", true, " is a device; it is never replaced"},
        {"an image", "image", true, " is not a result file; it is never replaced"},
        {"an image without --force", "image", false, " is not a result file; it is never replaced"},
        {"a text file", "text", true, " is not a result file; it is never replaced"},
        {"a link to an image", "link:image", true, " is not a result file; it is never replaced"},
        {"a result file", "result", true, ""},
        {"an empty file", "empty", true, ""},
        {"a compressed result file", "zb2", true, ""},
        {"a compressed image", "packed image", true, " is not a result file; it is never replaced"},
        {"a compressed file cut short", "cut zb2", true,
         " is not a result file; it is never replaced"},
        {"a link to a result file", "link:result", true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string result = dir.file("old.dr2");
        std::string target = dir.file("target");
        // remove_all does not follow links, so clearing RESULT after the /dev/null case removes
        // the link and not the device.
        fs::remove_all(result);
        fs::remove_all(target);
        std::string kind = k.kind;
        bool link = kind.rfind("link:", 0) == 0;
        if (link) kind = kind.substr(5);
        // The bytes go into the file that the link will point to, or straight to RESULT if there
        // is no link. For "link:image" the image is written to target, and old.dr2 becomes a link
        // to it.
        std::string made = link ? target : result;
        std::string bytes;
        if (kind == "result") bytes = old_result.bytes();
        if (kind == "image") bytes = image_bytes;
        if (kind == "text") bytes = "notes\n";
        // Packed as zb2pack packs: what a compressed file packs tells whether it is a result.
        auto packed = [](const std::string& plain) {
            // The same packing is used for a result and for an image, under the same stored name
            // OLD.DR2. Only the packed content can tell the tester which of the two it may
            // replace.
            CompressedInfo info;
            info.file_name = "OLD.DR2";
            std::vector<uint8_t> z =
                compressed_pack(info, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
            return std::string(z.begin(), z.end());
        };
        if (kind == "zb2") bytes = packed(old_result.bytes());
        if (kind == "packed image") bytes = packed(image_bytes);
        // Only the first 100 bytes are kept, so the content cannot be unpacked in full and the
        // file does not count as a result.
        if (kind == "cut zb2") bytes = packed(old_result.bytes()).substr(0, 100);
        // Nothing is written for "gone", which leaves the link dangling, nor for a kind that
        // begins with "/", as that would write to the device. An "empty" file is written with no
        // bytes.
        if (kind == "folder")
            fs::create_directory(result);
        else if (kind != "gone" && kind[0] != '/')
            write_file(made, bytes);
        if (link) {
            ASSERT_EQ(symlink(kind[0] == '/' ? kind.c_str() : target.c_str(), result.c_str()), 0);
        }
        std::vector<std::string> args = {"-q", dir.file("tree"), result};
        if (k.force) args.insert(args.begin(), "--force");
        RunResult r = dravik(args);
        struct stat st;
        // lstat looks at RESULT itself, not at what a link points to, so the checks below can tell
        // a kept link from a regular file put in its place.
        ASSERT_EQ(lstat(result.c_str(), &st), 0);
        if (!*k.err) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // A link that was replaced must now be a regular file. Writing through it would have
            // left the link in place and changed its target.
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_result(result).records.size(), 1u);
            if (link) {
                EXPECT_EQ(read_file(target), bytes) << "only the link is removed";
            }
            continue;
        }
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "dravik: " + result + k.err + "\n");
        // The message may suggest --force only where it would help: without the option, and with a
        // result file there, directly or through a link.
        EXPECT_EQ(r.err.find("--force") != std::string::npos, !k.force && kind == "result");
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        if (kind == "folder") {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else if (kind != "gone" && kind[0] != '/') {
            EXPECT_EQ(read_file(made), bytes);
        }
    }
    // A run that cannot start removes nothing, --force or not.
    write_file(dir.file("notes.svg"), "notes");
    write_file(dir.file("old.dr2"), old_result.bytes());
    // notes.svg is an ordinary text file given to --map, and the run stops with 2. As old.dr2
    // could be replaced under -f, its unchanged bytes show that nothing is removed until the run
    // can start.
    RunResult r = dravik({"-f", "--map", "notes.svg", "tree", "old.dr2"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(read_file(dir.file("old.dr2")), old_result.bytes());
    // A FIFO is never opened, as RESULT or as the working file of a compressed RESULT.
    ASSERT_EQ(mkfifo(dir.file("pipe.dr2").c_str(), 0644), 0);
    // Opening the FIFO could block, so its type has to be found without an open. The test would
    // hang here otherwise.
    r = dravik({"-f", "tree", "pipe.dr2"});
    EXPECT_EQ(r.err, "dravik: pipe.dr2 is not a result file; it is never replaced\n");
    // A compressed RESULT named pipe.zb2 would keep its records in pipe.dr2, where the FIFO
    // stands. The refusal is worded differently from the one for a finished result file.
    r = dravik({"-f", "tree", "pipe.zb2"});
    EXPECT_EQ(r.err, "dravik: pipe.dr2: exists; the working file of pipe.zb2 is never replaced\n");
}

// RESULT must be refused when it is the same file as SOURCE, also when either name is a link to
// the other, and with -f given. The image's bytes are compared after each try.
TEST_F(Tester, TheSourceIsNeverTheResult) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    const std::string image = read_file(dir.file("disc.iso"));
    // Empty, and so replaceable as RESULT, but here it is given as the source.
    write_file(dir.file("old.dr2"), "");
    ASSERT_EQ(symlink("disc.iso", dir.file("link.iso").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-f", "disc.iso", "disc.iso"},
         "dravik: disc.iso is the source itself; it is never "
         "replaced\n"},
        {{"-f", "link.iso", "disc.iso"},
         "dravik: disc.iso is the source itself; it is never "
         "replaced\n"},
        {{"-f", "disc.iso", "link.iso"},
         "dravik: link.iso is the source itself; it is never "
         "replaced\n"},
        {{"-f", "old.dr2", "disc.iso"}, "dravik: cannot read old.dr2"}, // the wrong way round
        {{"-f", "tree", "tree"}, "dravik: tree is the source itself; it is never replaced\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[1] + " " + k.args[2]);
        RunResult r = dravik(k.args);
        EXPECT_EQ(r.exit_code, 2);
        // Only the beginning is compared, because a reason may follow "cannot read old.dr2".
        EXPECT_EQ(r.err.substr(0, std::strlen(k.err)), k.err);
        EXPECT_EQ(read_file(dir.file("disc.iso")), image);
        EXPECT_TRUE(fs::is_directory(dir.file("tree")));
    }
    // An image given as RESULT of another source is no result file either.
    RunResult r = dravik({"-f", "tree", "disc.iso"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "dravik: disc.iso is not a result file; it is never replaced\n");
    EXPECT_EQ(read_file(dir.file("disc.iso")), image);
}

// The result file lies in the folder under test and exists while it is scanned. It must be left
// out of the records and named in a note.
TEST_F(Tester, AResultFileInsideTheFolderIsPassedOver) {
    make_tree(dir.file("disc"), {{"A.TXT", "a"}, {"SUB/B.TXT", "b"}});
    // For a compressed result the file met during the scan is the working file, so the note names
    // SUB/disc01.dr2 and not SUB/disc01.zb2.
    struct Case {
        const char* result;  // below disc/
        const char* working; // the file the records go to
    } cases[] = {{"disc01.dr2", "disc01.dr2"}, {"SUB/disc01.zb2", "SUB/disc01.dr2"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.result);
        RunOptions o;
        o.cwd = dir.file("disc");
        RunResult r = run_program(DRAVIK, {"-q", ".", k.result}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("dravik: note: passed over the result file " + std::string(k.working) +
                             "\n"),
                  std::string::npos)
            << r.err;
        // read_result is used here for plain results; the compressed one is checked through its
        // report, which must list B.TXT and mention no .dr2 file in either case.
        if (std::string(k.result).find(".zb2") != std::string::npos) {
            RunResult log = run_program(DRAVIKLOG, {k.result, "r.log"}, o);
            ASSERT_EQ(log.exit_code, 0) << log.out;
            std::string report = read_file(dir.file("disc/r.log"));
            EXPECT_NE(report.find("?:\\SUB\\B.TXT"), std::string::npos);
            EXPECT_EQ(report.find("DR2"), std::string::npos) << report;
            EXPECT_EQ(report.find("dr2"), std::string::npos) << report;
            continue;
        }
        ResultContent c = read_result(dir.file("disc/") + k.result);
        ASSERT_EQ(c.records.size(), 2u);
        EXPECT_EQ(c.records[0].path, "?:\\A.TXT");
        EXPECT_EQ(c.records[1].path, "?:\\SUB\\B.TXT");
        // Left in place, this result would be an ordinary file to the next pass and would appear
        // in its report, where "dr2" must not occur.
        fs::remove(dir.file("disc/") + k.result);
    }
}

// Each row is one call with its exit code and output. An empty string for out or err matches
// anything, so those entries check nothing.
TEST_F(Tester, CommandLine) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    // 40000 bytes reach past sector 16, which ends at 34816, so the file is refused for what it
    // holds and not for being too short.
    write_file(dir.file("not-an-image"), std::string(40000, 'x'));
    // The rows run in order in one folder. The "-qfw5" row joins three short options, the last
    // with its value, and leaves a.dr2 behind; the row after it therefore writes b.dr2.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* out; // expected at the start of standard output
        const char* err; // expected somewhere in standard error
    } cases[] = {
        {{}, 2, "", "SOURCE and RESULT are needed"},
        {{"tree"}, 2, "", "SOURCE and RESULT are needed"},
        {{"tree", "a.dr2", "b.dr2"}, 2, "", "too many arguments"},
        {{"--bogus", "tree", "a.dr2"}, 2, "", "unknown option --bogus"},
        {{"-x", "tree", "a.dr2"}, 2, "", "unknown option -x"},
        {{"-w", "soon", "tree", "a.dr2"}, 2, "", "--wait takes whole seconds"},
        {{"--wait"}, 2, "", "needs SECONDS"},
        {{"-n", "--against", "disc.iso", "tree", "a.dr2"}, 2, "", "does not go with --scan-only"},
        {{"--help"}, 0, "usage: dravik [options] SOURCE RESULT\n", ""},
        {{"-h"}, 0, "usage: dravik", ""},
        {{"--version"}, 0, "dravik 1.0.4\n", ""},
        {{"missing", "a.dr2"}, 2, "", "cannot read missing"},
        {{"not-an-image", "a.dr2"}, 2, "", "cannot read not-an-image"},
        {{"/dev/null", "a.dr2"}, 2, "", "cannot read /dev/null"},
        {{"tree", "no/such/folder/a.dr2"}, 2, "", "no/such/folder/a.dr2"},
        {{"--checksums", "missing.md5", "tree", "a.dr2"}, 2, "", "missing.md5"},
        {{"-qfw5", "tree", "a.dr2"}, 0, "Files tested: 1 of 1\n", ""},
        {{"--wait=0", "-q", "--", "tree", "b.dr2"}, 0, "Files tested: 1 of 1\n", ""},
    };
    for (const Case& k : cases) {
        std::string shown;
        for (const std::string& a : k.args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = dravik(k.args);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_EQ(r.out.substr(0, std::strlen(k.out)), k.out);
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
        // A refused call must not leave a result file. This holds only while the rows that fail
        // stand before the one that creates a.dr2, so a new failing row belongs above it.
        if (k.exit_code == 2) {
            EXPECT_FALSE(file_exists(dir.file("a.dr2")));
        }
    }
}

// The options the manual describes are the ones --help lists, each of them accepted.
TEST_F(Tester, TheHelpListsTheOptionsOfTheManual) {
    std::string page = read_file(std::string(DRAVIK_SOURCE_DIR) + "/docs/dravik.1");
    // The section runs up to the next .SH heading. If there is none, to is npos and the loop below
    // goes on to the end of the page.
    size_t from = page.find("\n.SH OPTIONS\n"), to = page.find("\n.SH ", from + 1);
    ASSERT_NE(from, std::string::npos);
    std::vector<std::string> manual, help;
    // An option's own paragraph begins with .TP and its name on the next line.
    for (size_t at = page.find("\n.TP\n", from); at < to; at = page.find("\n.TP\n", at + 1)) {
        // "\n.TP\n" is five characters long, so the line with the option's name begins at at + 5.
        std::string line = page.substr(at + 5, page.find('\n', at + 5) - (at + 5));
        // The page writes a hyphen as "\-". From "\-\-scan\-only" the inner loop skips the four
        // leading characters, copies letters and digits, turns each further "\-" into "-", and so
        // builds "--scan-only".
        for (size_t i = line.find("\\-\\-"); i != std::string::npos;
             i = line.find("\\-\\-", i + 1)) {
            std::string name = "--";
            for (size_t j = i + 4; j < line.size() && (std::isalnum((unsigned char)line[j]) ||
                                                       line.compare(j, 2, "\\-") == 0);
                 j += line[j] == '\\' ? 2 : 1)
                name += line[j] == '\\' ? '-' : line[j];
            manual.push_back(name);
        }
    }
    RunResult r = dravik({"--help"});
    // Takes the indented lines of the help whose first visible character is a dash; continued
    // descriptions are passed over. The long name runs from "--" to the next blank or line end, so
    // a value's name after it is not included.
    for (size_t at = r.out.find("\n  "); at != std::string::npos; at = r.out.find("\n  ", at + 1)) {
        size_t i = r.out.find_first_not_of(' ', at + 1);
        if (r.out.compare(i, 1, "-") != 0) continue;
        size_t dashes = r.out.find("--", i);
        help.push_back(r.out.substr(dashes, r.out.find_first_of(" \n", dashes) - dashes));
    }
    std::sort(manual.begin(), manual.end());
    std::sort(help.begin(), help.end());
    // Sorted, the lists need not agree in order, but a name given twice on one side only still
    // makes them differ.
    EXPECT_EQ(manual, help);
    // Two empty lists would be equal too, so a change of layout that defeats both searches has to
    // be caught here.
    EXPECT_GE(help.size(), 13u); // the parse above found them
    // --bogus makes the call fail without a test being run, either as an unknown option or as a
    // bad value for the option before it. Whatever the message is, it must not call the listed
    // option unknown.
    for (const std::string& option : help)
        EXPECT_EQ(dravik({option, "--bogus"}).err.find("unknown option " + option),
                  std::string::npos)
            << option;
}

// The sizes show the rounding: 1536 bytes are given as whole "1k", while 1048576 + 1572864 =
// 2621440 bytes are "2.5M". With -n nothing is read, so the size is "0b" and the verdict counts
// both files as not tested.
TEST_F(Tester, TheSummaryGivesSizesInTheReportsUnitsAndEndsWithAVerdict) {
    make_tree(dir.file("one"), {{"A.TXT", "", 1536}});
    make_tree(dir.file("two"), {{"A.TXT", "", 1048576}, {"B.TXT", "", 1048576 * 3 / 2}});
    struct Case {
        std::vector<std::string> args;
        const char* size; // after "Time:         S s, "
        const char* verdict;
    } cases[] = {
        {{"-q", "one", "1.dr2"}, "1k at ", "All 1 file passed.\n"},
        {{"-q", "two", "2.dr2"}, "2.5M at ", "All 2 files passed.\n"},
        {{"-qn", "two", "3.dr2"}, "0b at ", "0 of 2 files failed, 2 not tested.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.verdict);
        RunResult r = dravik(k.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        size_t time = r.out.find("Time:         ");
        ASSERT_NE(time, std::string::npos) << r.out;
        // The first ", " after the word Time ends the seconds, and the size begins two characters
        // later.
        EXPECT_EQ(r.out.substr(r.out.find(", ", time) + 2, std::strlen(k.size)), k.size) << r.out;
        // The search for a line feed starts before the last character, which is the one that ends
        // the output, so what follows the match is the whole last line.
        EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), k.verdict);
    }
}

TEST_F(Tester, TheReportCommandNamesAPathTheReportMakerTakesAsAFile) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}});
    // The tester does not create missing folders for RESULT, so this one has to exist.
    fs::create_directories(dir.file("b"));
    // A blank in the path: the command is quoted for the shell.
    RunResult r = dravik({"-q", "tree", "b/my disc.dr2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The name is quoted only when it needs it: the test of the name trees expects a path without
    // a blank to appear bare.
    EXPECT_NE(r.out.find("Report:       draviklog 'b/my disc.dr2'\n"), std::string::npos) << r.out;
}

} // namespace
