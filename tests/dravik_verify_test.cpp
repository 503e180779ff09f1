// The tester checks files against the checksum lists on the disc: lists made by the digest tools
// (with and without --tag) and SFV lists, on images made by xorriso and on folders; changed,
// missing, malformed and case-folded entries; --checksums and --no-verify; the report's CRC error.
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

// Both paths are macros that the build must define, so the tests run the real programs and judge
// them by exit code, output and files.
const std::string DRAVIK = DRAVIK_EXE;
const std::string DRAVIKLOG = DRAVIKLOG_EXE;

constexpr uint16_t PASSED = FR_TESTED;
// Flags are compared for equality, not masked, so a record with one bit more or less than this
// fails the test.
constexpr uint16_t CRC_ERROR = FR_TESTED | FR_BAD | 4;

// The numbers are sizes in bytes for files given no text. DATA/B.BIN has to stay longer than
// 1200000 bytes, because one case overwrites the byte at that offset.
const std::vector<TreeFile> FILES = {
    {"README.TXT", "read me\n", 0}, {"DATA/A.BIN", "", 70000},    {"DATA/B.BIN", "", 1500000},
    {"DATA/C.BIN", "", 3000},       {"DOCS/MANUAL.DOC", "", 900},
};

// Runs `script` with sh in folder `dir`.
void sh(const std::string& dir, const std::string& script) {
    // The argument after the -c string becomes $0 in the shell, so a folder name with spaces needs
    // no escaping inside the script. If cd fails, the && keeps the script from writing its lists
    // into the wrong folder.
    RunResult r = run_program("/bin/sh", {"-c", "cd \"$0\" && " + script, dir});
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // goes on. In a pipeline the shell reports the status of the last command, so a digest tool
    // that fails in front of sed is not noticed here.
    ASSERT_EQ(r.exit_code, 0) << script << ": " << r.err;
}

// Gives the CRC-32 as an SFV list writes it: eight hex digits, padded with zeros on the left.
std::string crc_hex(const std::string& bytes) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", crc);
    return buf;
}

// One row of the table test. `make` runs when the tree already holds FILES and before an image is
// made from it, so the lists it writes end up on the disc.
struct VerifyCase {
    const char* what;
    std::function<void(const std::string& tree, const std::string& outside)> make;
    std::vector<std::string> image; // xorriso options; empty: the folder itself
    // An option that starts with @ has the @ replaced by the path of the outside folder, which is
    // not known when the table is written.
    std::vector<std::string> options;
    int exit_code;
    std::map<std::string, uint16_t> flags; // records not named here must pass
    std::vector<std::string> err;          // each somewhere on standard error
};

class Verify : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so these needs hold for the tests
    // that read only a folder as well.
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
        // sha256sum is looked up for the whole set: md5sum, sha1sum and sha512sum come from the
        // same package.
        if (find_on_path("sha256sum").empty())
            GTEST_SKIP() << "needs the digest tools of coreutils";
    }
    // GoogleTest builds a new fixture for each test, so tests share no files. The cases of the
    // table test do share this folder and have to clear it between runs.
    TempDir dir;
};

const std::vector<std::string> ROCK_RIDGE = {"-rockridge", "on"};
const std::vector<std::string> PRIMARY = {"-rockridge", "off", "-joliet", "off"};

// Each case builds a tree, lists and perhaps an image, runs the tester once, then checks the exit
// code, standard error, the flags of every record and the summary.
TEST_F(Verify, ListsOnTheDiscCheckTheBytesTheTestReads) {
    const VerifyCase cases[] = {
        {"md5sum lists of every file",
         [](const std::string& t, const std::string&) {
             sh(t, "md5sum README.TXT DATA/*.BIN DOCS/MANUAL.DOC > MD5SUMS");
         },
         ROCK_RIDGE,
         {},
         0,
         {},
         {}},
        {"a file changed after its list was made",
         [](const std::string& t, const std::string&) {
             sh(t, "sha256sum README.TXT DATA/A.BIN DATA/B.BIN > SHA256SUMS && "
                   "printf x | dd of=DATA/B.BIN bs=1 seek=1200000 conv=notrunc 2>/dev/null");
         },
         ROCK_RIDGE,
         {},
         1,
         {{"?:\\DATA\\B.BIN", CRC_ERROR}},
         {"dravik: DATA/B.BIN: SHA-256 differs from /SHA256SUMS line 3: expected ", ", found "}},
        {"--tag lists, binary mode, a nested list and a file in two lists",
         [](const std::string& t, const std::string&) {
             // DATA/C.BIN is in the root's SHA-1 list and in the SHA-512 list inside DATA. The
             // lists made after cd DATA hold bare names, which must be looked up from the list's
             // own folder.
             sh(t,
                "sha1sum --tag README.TXT DATA/C.BIN > sha1sum.txt && "
                "cd DATA && sha512sum -b A.BIN C.BIN > DATA.sha512 && md5sum --tag B.BIN > b.md5");
         },
         ROCK_RIDGE,
         {},
         0,
         {},
         {}},
        {"an SFV list with comments and CR LF, one CRC wrong",
         [](const std::string& t, const std::string&) {
             std::string a = read_file(t + "/DATA/A.BIN");
             std::string c = read_file(t + "/DATA/C.BIN");
             write_file(t + "/CHECK.SFV", "; made by hand\r\nDATA\\A.BIN " + crc_hex(a) +
                                              "\r\n./DATA/C.BIN " + crc_hex(c + "!") + "\r\n");
         },
         {},
         {},
         1,
         {{"?:\\DATA\\C.BIN", CRC_ERROR}},
         {"\ndravik: DATA/C.BIN: CRC-32 differs from /CHECK.SFV line 3: expected "}},
        {"empty files side by side, one listed with a wrong sum",
         [](const std::string& t, const std::string&) {
             sh(t, "touch DATA/E1.BIN DATA/E2.BIN DATA/E3.BIN DATA/E4.BIN && "
                   "sha256sum DATA/E1.BIN DATA/E2.BIN DATA/E3.BIN | sed '2s/^./0/' "
                   "> SHA256SUMS");
         },
         ROCK_RIDGE,
         {},
         1,
         {{"?:\\DATA\\E2.BIN", CRC_ERROR}},
         {"dravik: DATA/E2.BIN: SHA-256 differs from /SHA256SUMS line 2"}},
        {"names in another case than the disc's capitals",
         [](const std::string& t, const std::string&) {
             // Only the names are put in small letters. A name that found no file would be
             // reported as missing and give exit code 1, so exit code 0 shows that both were
             // matched.
             sh(t, "md5sum README.TXT DATA/A.BIN | sed 's/README.TXT/readme.txt/; "
                   "s/DATA\\/A.BIN/data\\/a.bin/' > md5sum.txt");
         },
         PRIMARY,
         {},
         0,
         {},
         {}},
        {"a listed file missing and a line that cannot be read",
         [](const std::string& t, const std::string&) {
             sh(t, "md5sum README.TXT > MD5SUMS && "
                   "echo '0123456789abcdef0123456789abcdef  DATA/GONE.BIN' >> MD5SUMS && "
                   "echo 'not a digest line' >> MD5SUMS");
         },
         ROCK_RIDGE,
         {},
         1,
         {},
         {"/MD5SUMS: line 2: DATA/GONE.BIN: listed but not found", "/MD5SUMS: line 3"}},
        {"a line that cannot be read alone keeps exit code 0",
         [](const std::string& t, const std::string&) {
             // The bad line names a file that exists, and that file must still pass.
             sh(t, "md5sum README.TXT > MD5SUMS && echo 'zz  DATA/A.BIN' >> MD5SUMS");
         },
         {},
         {},
         0,
         {},
         {"/MD5SUMS: line 2"}},
        {"--checksums from outside, names relative to the root",
         [](const std::string& t, const std::string& o) {
             // The list is written outside the tree, but the shell runs in the tree, so the names
             // in it are relative to the root of the source and not to the list's folder.
             sh(t, "sha256sum DATA/C.BIN DOCS/MANUAL.DOC | sed 's/^0/1/; s/^[1-9a-f]/0/' > \"" + o +
                       "/outside.sha256\"");
         },
         ROCK_RIDGE,
         {"--checksums", "@/outside.sha256"},
         1,
         {{"?:\\DATA\\C.BIN", CRC_ERROR}, {"?:\\DOCS\\MANUAL.DOC", CRC_ERROR}},
         {}},
        {"--no-verify uses no list",
         [](const std::string& t, const std::string& o) {
             // The same list lies on the disc and outside, so --no-verify has to switch off both
             // the search on the disc and --checksums.
             sh(t,
                "md5sum README.TXT | sed 's/^./0/; s/^0\\(.*\\)/f\\1/' > MD5SUMS && cp MD5SUMS \"" +
                    o + "/x.md5\"");
         },
         ROCK_RIDGE,
         {"--no-verify", "--checksums", "@/x.md5"},
         0,
         {},
         {}},
    };
    for (const VerifyCase& k : cases) {
        SCOPED_TRACE(k.what);
        std::string tree = dir.file("tree");
        std::string outside = dir.file("outside");
        // Lists left by the case before would be found and checked again, so both folders start
        // afresh.
        fs::remove_all(tree);
        fs::remove_all(outside);
        fs::create_directories(outside);
        make_tree(tree, FILES);
        k.make(tree, outside);
        std::string source = tree;
        if (!k.image.empty()) {
            source = dir.file("disc.iso");
            std::remove(source.c_str());
            ASSERT_EQ(make_image(tree, source, k.image), "");
        }
        std::vector<std::string> args;
        for (std::string o : k.options) {
            if (o[0] == '@') o = outside + o.substr(1);
            args.push_back(o);
        }
        std::string result = dir.file("v.dr2");
        // Without this, a run that wrote no result could be judged by the file of the case before.
        std::remove(result.c_str());
        args.insert(args.end(), {"-q", source, result});
        RunResult r = run_program(DRAVIK, args);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        for (const std::string& e : k.err)
            EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
        ResultContent c = read_result(result);
        // An empty result would pass the loop below without a single check.
        ASSERT_FALSE(c.records.empty());
        for (const ResultRecord& rec : c.records) {
            auto it = k.flags.find(rec.path);
            EXPECT_EQ(rec.flags, it == k.flags.end() ? PASSED : it->second) << rec.path;
        }
        // The label decides here: a case is expected to print no "Verified:" line exactly when its
        // `what` contains "--no-verify", so keep that text when rewording labels.
        bool verified = r.out.find("Verified:") != std::string::npos;
        EXPECT_EQ(verified, std::string(k.what).find("--no-verify") == std::string::npos) << r.out;
    }
}

TEST_F(Verify, TheReportShowsCrcErrorAndTheSummaryCountsTheCheck) {
    make_tree(dir.file("tree"), FILES);
    // C.BIN is replaced by "changed" and a newline after its sum was taken, which gives the 8b in
    // the report line below. NONE is listed but does not exist.
    sh(dir.file("tree"),
       "md5sum DATA/A.BIN DATA/C.BIN > MD5SUMS && echo '00000000000000000000000000000000  NONE' >> "
       "MD5SUMS && echo changed > DATA/C.BIN");
    RunResult r = run_program(DRAVIK, {"-q", dir.file("tree"), dir.file("v.dr2")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("Verified:     2 files against 1 checksum list, 1 mismatched, 1 listed "
                         "but not found\n"),
              std::string::npos)
        << r.out;
    // Takes the last line of the output: the search starts at size - 2 to step over the final
    // newline and finds the one before it. The 6 files are the five in FILES and MD5SUMS itself.
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
              "1 of 6 files failed, 1 listed file missing.\n");
    RunResult report = run_program(DRAVIKLOG, {dir.file("v.dr2"), dir.file("v.log")});
    ASSERT_EQ(report.exit_code, 0);
    std::string log = read_file(dir.file("v.log"));
    // The log is written in code page 437, so the expected text with its line-drawing characters
    // is converted before the search.
    EXPECT_NE(log.find(cp437("(!) ──> ?:\\DATA\\C.BIN [#5, 8b, CRC error]")), std::string::npos)
        << log;
    // 70000 / 1024 is 68.4, shown as 68k.
    EXPECT_NE(log.find(" +      ?:\\DATA\\A.BIN [#3, 68k]"), std::string::npos) << log;
}

// The first source holds nothing but its list and the second nothing at all, so no listed file is
// ever read. The missing name must be reported all the same, with exit code 1.
TEST_F(Verify, ListsAreMatchedWhenTheSourceHoldsNoOtherFile) {
    fs::create_directories(dir.file("lists"));
    fs::create_directories(dir.file("empty"));
    write_file(dir.file("lists/MD5SUMS"), "d41d8cd98f00b204e9800998ecf8427e  GONE.TXT\n");
    write_file(dir.file("outside.md5"), "d41d8cd98f00b204e9800998ecf8427e  GONE.TXT\n");
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-q", dir.file("lists"), dir.file("a.dr2")},
         "/MD5SUMS: line 1: GONE.TXT: listed but not found"},
        {{"-q", "--checksums", dir.file("outside.md5"), dir.file("empty"), dir.file("b.dr2")},
         "outside.md5: line 1: GONE.TXT: listed but not found"},
    };
    for (const Case& k : cases) {
        RunResult r = run_program(DRAVIK, k.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
}

// What the lists say that the disc does not bear out is kept in the result file, and the views
// show it: --json lists every finding, --compare groups the missing files by side, the map counts
// them.
TEST_F(Verify, ListFindingsAreKeptAndShown) {
    make_tree(dir.file("tree"), FILES);
    // The list lies in DOCS, so ../DATA/GONE.BIN climbs out of its folder. The last line ends in
    // CR LF, and the text kept for it must not include the CR.
    sh(dir.file("tree"), "cd DOCS && md5sum MANUAL.DOC > MD5SUMS && "
                         "echo '0123456789abcdef0123456789abcdef  ../DATA/GONE.BIN' >> MD5SUMS && "
                         "printf 'not a digest line\\r\\n' >> MD5SUMS");
    write_file(dir.file("outside.md5"), "d41d8cd98f00b204e9800998ecf8427e  Gone Too.txt\n");
    std::string before = dir.file("before.dr2"), after = dir.file("after.dr2");
    // With --no-verify the list in DOCS is not used, which gives a result without findings to
    // compare against.
    ASSERT_EQ(run_program(DRAVIK, {"-q", "--no-verify", dir.file("tree"), before}).exit_code, 0);
    RunResult r = run_program(
        DRAVIK, {"-q", "--checksums", dir.file("outside.md5"), dir.file("tree"), after});
    EXPECT_EQ(r.exit_code, 1) << r.err;

    EXPECT_TRUE(ext_read_path(before).findings.empty());
    Extension ext = ext_read_path(after);
    ASSERT_TRUE(ext.present);
    // This must stop the test on a wrong count, because the loop below indexes three entries.
    ASSERT_EQ(ext.findings.size(), 3u);
    // The order matters: the list given with --checksums comes first, then the one on the disc.
    // The outside list is kept under the path given, the disc's list under its path from the root,
    // and names stay as the list wrote them.
    struct Want {
        uint8_t what;
        uint32_t line;
        std::string list, text;
    } want[] = {{EXT_FIND_MISSING, 1, dir.file("outside.md5"), "Gone Too.txt"},
                {EXT_FIND_MISSING, 2, "DOCS/MD5SUMS", "../DATA/GONE.BIN"},
                {EXT_FIND_NOT_UNDERSTOOD, 3, "DOCS/MD5SUMS", "not a digest line"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ext.findings[i].what, want[i].what) << i;
        EXPECT_EQ(ext.findings[i].line, want[i].line) << i;
        EXPECT_EQ(ext.findings[i].list, want[i].list) << i;
        EXPECT_EQ(ext.findings[i].text, want[i].text) << i;
    }

    RunResult json = run_program(DRAVIKLOG, {"--json", after});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("  \"list_findings\": [\n"
                            "    {\"kind\": \"missing\", \"list\": \"" +
                            dir.file("outside.md5") +
                            "\", \"line\": 1, \"name\": \"Gone Too.txt\"},\n"
                            "    {\"kind\": \"missing\", \"list\": \"DOCS/MD5SUMS\", \"line\": 2, "
                            "\"name\": \"../DATA/GONE.BIN\"},\n"
                            "    {\"kind\": \"not_understood\", \"list\": \"DOCS/MD5SUMS\", "
                            "\"line\": 3, \"text\": \"not a digest line\"}\n"
                            "  ],\n"),
              std::string::npos)
        << json.out;
    EXPECT_NE(run_program(DRAVIKLOG, {"--json", before}).out.find("\"list_findings\": []"),
              std::string::npos);

    // Only the two missing files are counted here; the line that was not understood is not among
    // them.
    RunResult cmp = run_program(DRAVIKLOG, {"--compare", before, after});
    EXPECT_NE(cmp.out.find("listed but missing in NEW (2):\n"
                           "  Gone Too.txt: " +
                           dir.file("outside.md5") +
                           " line 1\n"
                           "  ../DATA/GONE.BIN: DOCS/MD5SUMS line 2\n"),
              std::string::npos)
        << cmp.out;
    EXPECT_EQ(cmp.out.find("listed but missing in OLD"), std::string::npos) << cmp.out;
    // The files are swapped, so the findings move to the "old" side and "new" must be present but
    // empty.
    RunResult cmp_json = run_program(DRAVIKLOG, {"--compare", after, before, "--json"});
    EXPECT_NE(cmp_json.out.find("\"listed_but_missing\": {\n"
                                "    \"old\": [\n"
                                "      {\"name\": \"Gone Too.txt\", \"list\": \"" +
                                dir.file("outside.md5") + "\", \"line\": 1},"),
              std::string::npos)
        << cmp_json.out;
    EXPECT_NE(cmp_json.out.find("\"new\": []"), std::string::npos) << cmp_json.out;

    ASSERT_EQ(run_program(DRAVIKLOG, {"--map", after, dir.file("m.svg")}).exit_code, 0);
    // The > and < around the text require it to be the whole content of its SVG element, with
    // "files" and "line" fitting their counts.
    EXPECT_NE(read_file(dir.file("m.svg"))
                  .find(">Checksum lists: 2 listed files missing, 1 line not understood.<"),
              std::string::npos);
}

} // namespace
