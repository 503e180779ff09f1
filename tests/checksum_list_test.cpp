/*
 * Checks how checksum lists are recognised by name, parsed line by line and matched to the files
 * of a disc. A test hands each list's text to `add` with a label and the folder it lies in, then
 * calls `resolve` once with the file names. After that it asks for the digests by a file's index
 * in that same vector, so the order of the names is part of what the tests expect. Warnings,
 * counters and findings are compared as well, since a line that matches no file must leave a
 * trace. The last test takes lists from the installed digest tools and hashes the contents against
 * them.
 */
#include "verify/checksum_list.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Files = std::vector<std::vector<std::string>>;

// What the two name checks must answer for one file name. `sfv` narrows `list`: a row with `sfv`
// true has `list` true as well, because an SFV list is still a checksum list.
struct NameCase {
    const char* file_name;
    bool list;
    bool sfv;
};

// The rows mix upper and lower case because the names are matched without regard to it. The false
// rows mark the borders: ".sfv" has nothing before its extension, "sfv" has no dot, "MD5SUMS.BAK"
// has a further extension, and "sha384sums" names a digest the table does not take.
TEST(ChecksumListName, Table) {
    const NameCase cases[] = {
        {"MD5SUMS", true, false},    {"sha1sums", true, false},     {"SHA256SUMS", true, false},
        {"Sha512Sums", true, false}, {"md5sum.txt", true, false},   {"SHA256SUM.TXT", true, false},
        {"disc.md5", true, false},   {"DISC.SHA1", true, false},    {"x.Sha256", true, false},
        {"x.sha512", true, false},   {"DISC.SFV", true, true},      {"disc.sfv", true, true},
        {".sfv", false, false},      {"MD5SUMS.BAK", false, false}, {"sha384sums", false, false},
        {"md5.txt", false, false},   {"README.TXT", false, false},  {"sfv", false, false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(checksum_list_name(c.file_name), c.list) << c.file_name;
        EXPECT_EQ(sfv_list_name(c.file_name), c.sfv) << c.file_name;
    }
}

// One digest is in lower case and the other in upper case, so the parser has to take both. Digests
// are compared in lower case further down.
const std::string MD5 = "900150983cd24fb0d6963f7d28e17f72";
const std::string SHA1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";

// The files the tester read; 2 and 3 differ only in case.
const Files FILES = {
    {"README.TXT"},
    {"DOCS", "GUIDE.TXT"},
    {"DATA", "Map.bin"},
    {"DATA", "MAP.BIN"},
    {"DOCS", "SUB", "NOTE.TXT"},
    {"crc one.dat"},
    {"x\ny"},
    {"DOS", "back\\slash.txt"}, // a name with a backslash of its own
};

// One line of a list and what must come of it. `dir` is the folder the list lies in, as path
// components, and the names in `text` are taken from there; empty means the root.
struct LineCase {
    std::vector<std::string> dir;
    bool sfv;
    std::string text;
    int file;            // the file given the digest, -1 none
    DigestKind kind;     // of that digest
    std::string warning; // the one warning after "L: line 1: ", "" none
};

// Each row is a whole list of one line, so a failure points at one form of line. `file` is an
// index into FILES; where it is -1, `kind` is not looked at.
TEST(ChecksumLists, OneLineTable) {
    const auto md5 = DigestKind::md5;
    const auto crc = DigestKind::crc32;
    // Names are walked from the list's folder: from DOCS, "SUB/../../docs/GUIDE.TXT" goes to
    // DOCS/SUB, back to DOCS, to the root, then to docs/GUIDE.TXT, which matches file 1 but for
    // case. "../../DOCS/GUIDE.TXT" climbs above the root and must not match, though its tail
    // would. A leading backslash on the line turns on escapes in the name. In the form "MD5 (a) =
    // b) = ..." the name runs to the last ") = ", giving "a) = b".
    const LineCase cases[] = {
        {{}, false, MD5 + "  README.TXT\n", 0, md5, ""},
        {{}, false, MD5 + " *readme.txt\n", 0, md5, ""}, // case only
        {{}, false, MD5 + "  README.TXT\r\n", 0, md5, ""},
        {{}, false, MD5 + " README.TXT", 0, md5, ""},                     // one blank, no line end
        {{}, false, "\xEF\xBB\xBF" + MD5 + "  README.TXT\n", 0, md5, ""}, // byte order mark
        {{}, false, MD5 + "  ./DOCS/GUIDE.TXT\n", 1, md5, ""},
        {{}, false, MD5 + "  DOCS//SUB/./NOTE.TXT\n", 4, md5, ""},
        {{}, false, MD5 + "  DATA/Map.bin\n", 2, md5, ""}, // exact among names alike by case
        {{}, false, MD5 + "  DATA/MAP.BIN\n", 3, md5, ""},
        {{},
         false,
         MD5 + "  data/map.BIN\n",
         -1,
         md5,
         "data/map.BIN: matches 2 files that differ only in case"},
        {{"DOCS"}, false, MD5 + "  guide.txt\n", 1, md5, ""},
        {{"DOCS"}, false, MD5 + "  ../README.TXT\n", 0, md5, ""},
        {{"DOCS"}, false, MD5 + "  SUB/../../docs/GUIDE.TXT\n", 1, md5, ""},
        {{}, false, MD5 + "  ../README.TXT\n", -1, md5, "../README.TXT: listed but not found"},
        {{"DOCS"},
         false,
         MD5 + "  ../../DOCS/GUIDE.TXT\n",
         -1,
         md5,
         "../../DOCS/GUIDE.TXT: listed but not found"},
        {{}, false, MD5 + "  DOCS\n", -1, md5, "DOCS: listed but not found"},
        // "\" separates folders when no file has the name as it stands (lists made on DOS).
        {{}, false, MD5 + "  DOCS\\GUIDE.TXT\n", 1, md5, ""},
        {{}, false, MD5 + "  docs\\sub\\..\\guide.txt\n", 1, md5, ""},
        {{}, false, "MD5 (DOCS\\SUB\\NOTE.TXT) = " + MD5 + "\n", 4, md5, ""},
        {{"DOS"}, false, "\\" + MD5 + "  back\\\\slash.txt\n", 7, md5, ""},
        {{},
         false,
         MD5 + "  DOS\\back\\slash.txt\n",
         -1,
         md5,
         "DOS\\back\\slash.txt: listed but not found"},
        {{}, false, MD5 + "  DOCS\\NOPE.TXT\n", -1, md5, "DOCS\\NOPE.TXT: listed but not found"},
        {{}, false, "\\" + MD5 + "  x\\ny\n", 6, md5, ""},
        {{}, false, "\\" + MD5 + "  x\\nz\n", -1, md5, "x\\nz: listed but not found"},
        {{}, false, "\\" + MD5 + "  x\\ty\n", -1, md5, "bad escape in the name"},
        {{}, false, "SHA1 (readme.txt) = " + SHA1 + "\n", 0, DigestKind::sha1, ""},
        {{}, false, "\\MD5 (x\\ny) = " + MD5 + "\n", 6, md5, ""},
        {{}, false, "MD5 (a) = b) = " + MD5 + "\n", -1, md5, "a) = b: listed but not found"},
        {{}, false, "MD5 (README.TXT) = " + SHA1 + "\n", -1, md5, "no MD5 digest"},
        {{}, false, "SHA384 (README.TXT) = " + MD5 + "\n", -1, md5, "unknown digest SHA384"},
        {{},
         false,
         "0150983cd24fb0d6963f7d28e17f72  README.TXT\n",
         -1,
         md5,
         "no digest of a known length"},
        {{},
         false,
         "900150983cd24fb0d6963f7d28e17f7g  README.TXT\n",
         -1,
         md5,
         "bad hex digit in the digest"},
        {{}, false, MD5 + "  \n", -1, md5, "no file name"},
        {{}, false, "# " + MD5 + "  README.TXT\n", -1, md5, ""},
        {{}, true, "crc one.dat CBF43926\n", 5, crc, ""},
        {{}, true, "  crc one.dat\tcbf43926  \r\n", 5, crc, ""},
        {{"DOCS"}, true, "SUB\\NOTE.TXT cbf43926\n", 4, crc, ""},
        {{}, true, "README.TXT CBF4392\n", -1, crc, "no CRC-32 of 8 hex digits"},
        {{}, true, "README.TXT\n", -1, crc, "no file name"},
        {{}, true, "; README.TXT CBF43926\n", -1, crc, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new object for each row keeps the counters at what this one line caused.
        ChecksumLists lists;
        lists.add("L", c.dir, c.text, c.sfv);
        lists.resolve(FILES);
        // Every file is looked at, not just the expected one, so a digest given to the wrong file
        // fails too. With `file` at -1 no index is equal and all must be empty.
        for (size_t i = 0; i < FILES.size(); ++i) {
            EXPECT_EQ(lists.expected(i).size(), static_cast<int>(i) == c.file ? 1u : 0u) << i;
        }
        // The EXPECT above does not end the test, so the size is asked again before element 0 is
        // used.
        if (c.file >= 0 && lists.expected(c.file).size() == 1) {
            const ExpectedDigest& e = lists.expected(c.file)[0];
            EXPECT_EQ(e.kind, c.kind);
            // `digest_hex` writes lower case, so the SHA-1 is spelled out here again instead of
            // using the upper-case constant.
            const std::string hex = c.kind == DigestKind::crc32 ? "cbf43926"
                                    : c.kind == DigestKind::sha1
                                        ? "a9993e364706816aba3e25717850c26c9cd0d89d"
                                        : MD5;
            EXPECT_EQ(digest_hex(e.kind, e.bytes), hex);
            EXPECT_EQ(e.line, 1u);
        }
        EXPECT_EQ(lists.listed_files(), c.file >= 0 ? 1u : 0u);
        // The message after `<<` is evaluated just when the check fails, that is when there is a
        // warning, so `warnings()[0]` is not reached on an empty vector.
        if (c.warning.empty()) {
            EXPECT_TRUE(lists.warnings().empty()) << lists.warnings()[0];
        } else {
            ASSERT_EQ(lists.warnings().size(), 1u);
            EXPECT_EQ(lists.warnings()[0], "L: line 1: " + c.warning);
        }
        // A warning falls into exactly one of three counters. The first two are told by their
        // wording and whatever is left counts as unreadable, such as a bad digest or a missing
        // name. A comment line gives no warning and raises none of them.
        const bool not_found = c.warning.find("not found") != std::string::npos;
        const bool ambiguous = c.warning.find("differ only in case") != std::string::npos;
        EXPECT_EQ(lists.not_found(), not_found ? 1u : 0u);
        EXPECT_EQ(lists.ambiguous(), ambiguous ? 1u : 0u);
        EXPECT_EQ(lists.unreadable(), !c.warning.empty() && !not_found && !ambiguous ? 1u : 0u);
    }
}

TEST(ChecksumLists, LinesListsAndWarningsInOrder) {
    ChecksumLists lists;
    // The lines count as: 1 blank, 2 README.TXT, 3 "bad line", 4 blank, 5 GONE.TXT, 6
    // DOCS/GUIDE.TXT. Blank and bad lines must keep their numbers, or the warnings would point at
    // the wrong place.
    lists.add("MD5SUMS", {},
              "\r\n" + MD5 + "  README.TXT\r\nbad line\r\n\r\n" + MD5 + "  GONE.TXT\r\n" + MD5 +
                  "  DOCS/GUIDE.TXT\r\n",
              false);
    lists.add("DOCS/DISC.SFV", {"DOCS"},
              "; made by hand\n\n../readme.txt cbf43926\nGONE 00000000\n", true);
    lists.resolve(FILES);

    ASSERT_EQ(lists.lists(), 2u);
    EXPECT_EQ(lists.list_label(1), "DOCS/DISC.SFV");
    const std::span<const ExpectedDigest> readme = lists.expected(0);
    ASSERT_EQ(readme.size(), 2u); // a file in two lists keeps both digests
    EXPECT_EQ(readme[0].kind, DigestKind::md5);
    EXPECT_EQ(readme[0].list, 0u);
    EXPECT_EQ(readme[0].line, 2u);
    EXPECT_EQ(readme[1].kind, DigestKind::crc32);
    EXPECT_EQ(readme[1].list, 1u);
    EXPECT_EQ(readme[1].line, 3u);
    ASSERT_EQ(lists.expected(1).size(), 1u);
    EXPECT_EQ(lists.expected(1)[0].line, 6u);
    // An index past the last file gives an empty span, not an error.
    EXPECT_TRUE(lists.expected(FILES.size()).empty());
    // Files are counted, not entries: README.TXT has two digests but counts once, next to
    // GUIDE.TXT.
    EXPECT_EQ(lists.listed_files(), 2u);

    // Unreadable lines are found while parsing, the rest on resolving: one order for all.
    const std::vector<std::string> warnings = {
        "MD5SUMS: line 3: no digest of a known length",
        "MD5SUMS: line 5: GONE.TXT: listed but not found",
        "DOCS/DISC.SFV: line 4: GONE: listed but not found",
    };
    EXPECT_EQ(lists.warnings(), warnings);
    EXPECT_EQ(lists.not_found(), 2u);
    EXPECT_EQ(lists.unreadable(), 1u);

    // The same, kept for the result file: the line without its CR, the names as listed.
    using F = ChecksumLists::Finding;
    // `list` is the list's index in the order of `add`. A line not understood keeps its whole
    // text, a missing file just its name.
    const std::vector<std::tuple<F::What, uint32_t, uint32_t, std::string>> want = {
        {F::not_understood, 0, 3, "bad line"},
        {F::missing, 0, 5, "GONE.TXT"},
        {F::missing, 1, 4, "GONE"},
    };
    std::vector<std::tuple<F::What, uint32_t, uint32_t, std::string>> got;
    for (const F& f : lists.findings()) got.emplace_back(f.what, f.list, f.line, f.text);
    EXPECT_EQ(got, want);
}

// A file that is no list at all (its name says list, its bytes do not) keeps a bounded trace.
TEST(ChecksumLists, LinesNotUnderstoodAreKeptWithinBounds) {
    // One line of 5000 characters followed by 2000 short ones makes 2001 lines, none of them
    // readable. The first tests the bound on a line's length, the rest the bound on how many are
    // kept.
    std::string text(5000, 'x');
    for (int i = 0; i < 2000; ++i) text += "\nnot a line";
    ChecksumLists lists;
    lists.add("BINARY.MD5", {}, text, false);
    lists.resolve(FILES);
    EXPECT_EQ(lists.unreadable(), 2001u); // every line is still counted and warned about
    ASSERT_EQ(lists.findings().size(), ChecksumLists::NOT_UNDERSTOOD_KEPT);
    EXPECT_EQ(lists.findings()[0].text, std::string(ChecksumLists::NOT_UNDERSTOOD_BYTES, 'x'));
    // The first lines are the ones kept. As every line here is bad and lines count from 1, the
    // last one kept has the number of the bound itself.
    EXPECT_EQ(lists.findings().back().line, uint32_t(ChecksumLists::NOT_UNDERSTOOD_KEPT));
}

// Lists written by the digest tools themselves, each form, checked against the files' bytes.
TEST(ChecksumLists, ListsOfTheDigestTools) {
    const std::vector<std::string> tools = {"md5sum", "sha1sum", "sha256sum", "sha512sum"};
    for (const std::string& tool : tools) {
        if (!file_exists("/usr/bin/" + tool)) GTEST_SKIP() << "no /usr/bin/" << tool;
    }
    TempDir dir;
    // Names the tools escape (a newline, a backslash, a carriage return), a blank, a folder.
    const Files files = {
        {"plain.txt"}, {"new\nline"}, {"back\\slash"}, {"cr\rname"}, {"sub", "deep name.bin"}};
    // The contents include an empty file and one of 300001 bytes, which is more than the 262144
    // the Hasher is built with below.
    const std::vector<std::string> contents = {"abc", "", "x", std::string(70000, 'y'),
                                               std::string(300001, 'z')};
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (size_t i = 0; i < files.size(); ++i) {
        names.push_back(i == 4 ? "sub/deep name.bin" : files[i][0]);
        write_file(dir.file(names.back()), contents[i]);
    }

    RunOptions in_dir;
    in_dir.cwd = dir.path();
    ChecksumLists lists;
    size_t expected_per_file = 0;
    for (const std::string& tool : tools) {
        for (const char* form : {"", "--tag", "-b"}) {
            std::vector<std::string> args;
            // The empty form means no option at all. Passed on as an argument it would be taken
            // for a file with an empty name.
            if (*form) args.push_back(form);
            args.insert(args.end(), names.begin(), names.end());
            const RunResult run = run_program("/usr/bin/" + tool, args, in_dir);
            ASSERT_EQ(run.exit_code, 0) << tool << " " << form << ": " << run.err;
            lists.add(tool + form, {}, run.out, false);
            // Four tools in three forms give 12 digests for each file. The file in "sub" gets a
            // thirteenth from the list made inside that folder.
            ++expected_per_file;
        }
    }
    // A list inside the folder names its files from there.
    in_dir.cwd = dir.file("sub");
    const RunResult sub = run_program("/usr/bin/sha256sum", {"deep name.bin"}, in_dir);
    ASSERT_EQ(sub.exit_code, 0);
    lists.add("sub/SHA256SUMS", {"sub"}, sub.out, false);
    lists.resolve(files);

    EXPECT_TRUE(lists.warnings().empty()) << lists.warnings()[0];
    Hasher hasher(256 * 1024);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(lists.expected(i).size(), expected_per_file + (i == 4 ? 1 : 0)) << names[i];
        hasher.start(lists.expected(i));
        // The empty file skips this loop, so `finish` follows `start` directly and must still
        // match the digests of no bytes.
        for (size_t at = 0; at < contents[i].size(); at += hasher.block_size()) {
            // A buffer is asked for anew on each round because the one before was handed over by
            // `submit`. The last block may be shorter than `block_size()`.
            uint8_t* block = hasher.block();
            const size_t n = std::min(hasher.block_size(), contents[i].size() - at);
            std::memcpy(block, contents[i].data() + at, n);
            hasher.submit(block, n);
        }
        EXPECT_TRUE(hasher.finish().all_matched()) << names[i];
    }
}

} // namespace
