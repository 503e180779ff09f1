// The checksum list from a test: lines in the digest tools' form, names from the disc's root,
// checked by the digest tool itself on the folder the result file was made of.
#include "app/sha256_list.h"

#include "platform/codepage.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the checksum list that draviklog makes from a result file, from the form of a single line
// up to a list that sha256sum accepts. TestedFolder writes real files with awkward names and a
// matching result file, taking the digests from sha256sum itself. The list made from that result
// is then checked by the same tool inside the folder, so a wrong name or digest shows as a failed
// check. Further tests cover the count of files left out and the messages when there is no list to
// give.
const std::string EXE = DRAVIKLOG_EXE;
// Has the length of a digest and nothing else; the line function is tested on form alone.
const std::string HEX(64, 'a');

// A backslash, line feed or carriage return in a name is written as a two-character escape, and
// the whole line then starts with a backslash. Blanks and UTF-8 bytes stay as they are. In the
// last case all three escapes meet in one name.
TEST(Sha256List, LinesEscapeNamesAsTheDigestToolsDo) {
    const struct {
        std::string name;
        std::string line;
    } cases[] = {
        {"README.TXT", HEX + "  README.TXT\n"},
        {"a b/c\xC3\xA9.txt", HEX + "  a b/c\xC3\xA9.txt\n"},
        {"back\\slash", "\\" + HEX + "  back\\\\slash\n"},
        {"new\nline", "\\" + HEX + "  new\\nline\n"},
        {"cr\rend\\\n", "\\" + HEX + "  cr\\rend\\\\\\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_list_line(HEX, c.name), c.line) << c.name;
}

// Needs at least 64 hexadecimal digits; std::stoi or substr throws on shorter text. Two digits
// make one byte: "ab" at the start gives out[0] = 0xAB.
std::array<uint8_t, SHA256_SIZE> digest_bytes(const std::string& hex) {
    std::array<uint8_t, SHA256_SIZE> out{};
    for (size_t i = 0; i < SHA256_SIZE; ++i)
        out[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// A folder of awkward names and a result file of it as the tester would write one: stored paths
// in code page 437 (cut, or with "?" where a character is lacking), the full names in name
// blocks, and a digest for every file that was read whole.
struct TestedFolder {
    // Has to stay the first member, because root and result are initialised from it.
    TempDir dir;
    std::string root = dir.file("disc");
    std::string result = dir.file("R.DR2");
    std::string digest_tool = find_on_path("sha256sum");

    // A separate function returning void, since ASSERT_EQ cannot be used in a constructor. The
    // caller checks digest_tool before calling it.
    void make() {
        // The stored path of this file ends after four of the 40 M, so the rest of the name can
        // come only from its name block.
        const std::string long_dir = std::string(70, 'L') + "/" + std::string(40, 'M');
        struct File {
            std::string name;   // below the root, UTF-8
            std::string stored; // the record's path
            bool named;         // in a name block
            uint16_t flags;
        } files[] = {
            {"README.TXT", "?:\\README.TXT", false, FR_TESTED},
            {"Gr\xC3\xBC\xC3\x9F"
             "e/caf\xC3\xA9.txt",
             "?:\\Gr\x81\xE1"
             "e\\caf\x82.txt",
             false, FR_TESTED},
            {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "?:\\??.txt", true, FR_TESTED},
            {long_dir + "/deep file.txt", "?:\\" + std::string(70, 'L') + "\\MMMM", true,
             FR_TESTED},
            {"back\\slash.txt", "?:\\back?slash.txt", true, FR_TESTED},
            {"new\nline.txt", "?:\\new?line.txt", true, FR_TESTED},
            {"BAD.DAT", "?:\\BAD.DAT", false, FR_TESTED | FR_BAD | 11}, // no digest: not whole
        };
        ResultFileWriter w;
        std::vector<ExtFile> blocks;
        std::map<int32_t, std::string> names;
        for (const File& f : files) {
            make_tree(root, {{f.name, "content of " + f.name}});
            // The content is "content of " and the name, hence 11 bytes more than the name:
            // README.TXT gives 10 + 11 = 21. The UTF-8 name is counted in bytes, as the file holds
            // it.
            w.add(f.stored, int32_t(f.name.size() + 11), f.flags);
            ExtFile b;
            b.size = f.name.size() + 11;
            if (!(f.flags & FR_BAD)) {
                RunResult sum = run_program(digest_tool, {"-z", root + "/" + f.name});
                ASSERT_EQ(sum.exit_code, 0) << f.name;
                b.has_digest = true;
                // The comparison serves as the start index: 1 steps over a backslash that marks an
                // escaped name, 0 starts at the digest.
                b.sha256 = digest_bytes(sum.out.substr(sum.out[0] == '\\', 64));
            }
            // A bad file gets a block too, without a digest, so that blocks and records keep the
            // same count and order.
            blocks.push_back(b);
            // Names are keyed by the number the writer gave the record just added.
            if (f.named) names[w.records.back().number] = f.name;
        }
        write_file(result, w.bytes() + extension_bytes(w, ExtTotals{}, blocks, names));
    }
};

TEST(Sha256List, TheListChecksOutWithTheDigestToolOnTheFolder) {
    TestedFolder t;
    if (t.digest_tool.empty()) GTEST_SKIP() << "sha256sum is not installed";
    t.make();
    RunOptions to_file;
    // Beside the tested folder and not in it, so the list is no part of what it describes.
    to_file.stdout_path = t.dir.file("SHA256SUMS");
    RunResult r = run_program(EXE, {"--sha256sum", t.result}, to_file);
    EXPECT_EQ(r.exit_code, 0);
    // A file left out is reported but does not change the exit code.
    EXPECT_EQ(r.err, "draviklog: 1 file left out: 1 not read whole\n");
    std::string list = read_file(t.dir.file("SHA256SUMS"));
    // This name has no name block: it has to be converted from code page 437 to UTF-8, with 0x81
    // to ü, 0xE1 to ß and 0x82 to é.
    EXPECT_NE(list.find("  Gr\xC3\xBC\xC3\x9F"
                        "e/caf\xC3\xA9.txt\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("  new\\nline.txt\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("BAD.DAT"), std::string::npos);

    RunOptions in_root;
    // The list names files relative to the disc's root, so the tool has to run there to find them.
    in_root.cwd = t.root;
    // With --strict a badly formed line fails the check; without it the tool would merely warn.
    RunResult check =
        run_program(t.digest_tool, {"-c", "--strict", t.dir.file("SHA256SUMS")}, in_root);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    size_t oks = 0;
    for (size_t at = 0; (at = check.out.find(": OK\n", at)) != std::string::npos; ++at) ++oks;
    // Seven files were made and BAD.DAT is left out. Counting guards against a list that passes
    // because it is short.
    EXPECT_EQ(oks, 6u) << check.out;

#ifdef DRAVIK_EXE
    // The tester takes the same list for the disc itself.
    RunResult tested = run_program(DRAVIK_EXE, {"-q", "--checksums", t.dir.file("SHA256SUMS"),
                                                t.root, t.dir.file("AGAIN.DR2")});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("Verified:     6 files"), std::string::npos) << tested.out;
#endif
}

#ifdef DRAVIK_EXE
// A folder tested by the tester: its digests and names give a list that checks out.
TEST(Sha256List, ATestsListChecksOutOnTheFolderItWasMadeOf) {
    std::string digest_tool = find_on_path("sha256sum");
    if (digest_tool.empty()) GTEST_SKIP() << "sha256sum is not installed";
    TempDir dir;
    std::string root = dir.file("disc");
    // Covers a path too long for the record, characters outside code page 437, both kinds of
    // escaped name and a file without content, which still has a digest.
    make_tree(root, {
                        {"README.TXT", "read me"},
                        {std::string(70, 'L') + "/Gr\xC3\xBC\xC3\x9F"
                                                "e/\xE6\x97\xA5 file.txt",
                         "", 5000},
                        {"back\\slash", "b"},
                        {"new\nline", "n"},
                        {"empty", ""},
                    });
    ASSERT_EQ(run_program(DRAVIK_EXE, {"-q", root, dir.file("R.DR2")}).exit_code, 0);
    RunOptions to_file;
    to_file.stdout_path = dir.file("SHA256SUMS");
    RunResult r = run_program(EXE, {"--sha256sum", dir.file("R.DR2")}, to_file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    RunOptions in_root;
    in_root.cwd = root;
    RunResult check = run_program(digest_tool, {"-c", "--strict", dir.file("SHA256SUMS")}, in_root);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // One line of output per file. The line feed inside a name is printed escaped, so it adds no
    // line.
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 5) << check.out;
}
#endif

TEST(Sha256List, FilesLeftOutAreCountedByWhy) {
    ResultInput in;
    // In order: complete, not tested, bad, bad and stopped, tested without a digest, complete. The
    // two bad ones are counted together as not read whole.
    const uint16_t flags[] = {
        FR_TESTED, 0,        FR_TESTED | FR_BAD | 11, FR_TESTED | FR_BAD | FR_STOPPED,
        FR_TESTED, FR_TESTED};
    in.ext.present = true;
    for (size_t i = 0; i < std::size(flags); ++i) {
        FileRecord rec{};
        rec.number = int32_t(i + 1);
        rec.flags = flags[i];
        in.records.push_back(rec);
        ExtFile f;
        f.number = rec.number;
        // The first and last records have a digest, so four of six are left out: 1 + 2 + 1.
        f.has_digest = i == 0 || i == 5;
        in.ext.files.push_back(f);
    }
    EXPECT_EQ(sha256_left_out(in), "4 files left out: 1 not tested, 2 not read whole, 1 without a "
                                   "digest");
    // The flags stay as they were, yet nothing is left out any more: a digest is enough to put a
    // file on the list, whatever its flags.
    for (ExtFile& f : in.ext.files) f.has_digest = true;
    EXPECT_EQ(sha256_left_out(in), "");
}

TEST(Sha256List, WithoutDigestsTheListIsEmptyAndStandardErrorSaysWhy) {
    TempDir dir;
    ResultFileWriter w = demo_result();
    write_file(dir.file("PLAIN.DR2"), w.bytes());
    // Has an extension, but its file blocks carry no digest, which calls for a different message
    // from a file without an extension.
    write_file(dir.file("NODIGEST.DR2"), w.bytes() + extension_bytes(w, ExtTotals{}));
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* err; // the start of its one line
    } cases[] = {
        {{"--sha256sum", "PLAIN.DR2"}, 0, "draviklog: PLAIN.DR2 has no extension"},
        {{"--sha256sum", "NODIGEST.DR2"}, 0, "draviklog: no file of NODIGEST.DR2 has a digest"},
        {{"--sha256sum", "MISSING.DR2"}, 1, "draviklog: MISSING.DR2: "},
        {{"--sha256sum"}, 1, "draviklog: --sha256sum takes one result file"},
        {{"--sha256sum", "PLAIN.DR2", "MORE"}, 1, "draviklog: --sha256sum takes one result file"},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.cwd = dir.path();
        RunResult r = run_program(EXE, c.args, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        // A search that may match only at position 0, so this tests the beginning of the message.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Neither the successful nor the failed runs may leave a file behind, such as one named MORE.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"NODIGEST.DR2", "PLAIN.DR2"}));
}

} // namespace
