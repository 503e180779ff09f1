// End-to-end runs on compressed result files: the report equals that of the plain file, and
// nothing in the current folder or the temporary folder is left changed but the log.
#include "tests/support/code_stream.h"
#include "tests/support/support.h"
#include "unpack/lzw_pack.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the log program on result files packed into a container and checks the exit code, the
// printed output, the log and what is left in the folders. container() builds the packed bytes in
// memory, from a real packing or from a code stream chosen by the caller, and Folders gives the
// runs a current and a temporary folder of their own. A test writes its input first, runs the
// program, then reads the logs and lists the folders. Packed input is mostly judged against the
// log of another run, so the expected report is not spelled out here.
const std::string EXE = DRAVIKLOG_EXE;
const std::string PROCESSING = cp437(" ■  Log proccessing (any key - cancel)..\r\n ");
const std::string DECOMPRESSING = " *  decompressing..\r";

// A container of `plain` under `stored_name`; `stream` replaces the code stream when given.
std::string container(const std::string& plain, const std::string& stored_name,
                      const std::string* stream = nullptr) {
    CompressedInfo info;
    // The DOS layout, hours from bit 11, minutes from bit 5 and seconds counted in twos, so this
    // is 14:30:24; the date below counts years from 1980 and gives 3 December 1999.
    info.file_time = (14 << 11) | (30 << 5) | 12;
    info.file_date = ((1999 - 1980) << 9) | (12 << 5) | 3;
    info.file_name = stored_name;
    CompressedHeader h = compressed_header_make(info);
    std::string out(reinterpret_cast<const char*>(h.bytes), COMPRESSED_HEADER_SIZE);
    // A given stream goes in as it is and `plain` is then not looked at, which lets a caller pass
    // "" for it.
    if (stream) return out + *stream;
    std::vector<uint8_t> codes;
    lzw_pack(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), codes);
    return out + std::string(codes.begin(), codes.end());
}

// A run in a fresh current folder with a private temporary folder that must stay empty.
struct Folders {
    TempDir cwd;
    TempDir tmp;
    RunResult run(const std::vector<std::string>& args, int signal = 0) {
        RunOptions o;
        o.cwd = cwd.path();
        o.env["TMPDIR"] = tmp.path();
        if (signal) { // sent once the run waits for the log's lock
            o.signal = signal;
            o.signal_when = waits_for_a_lock;
        }
        return run_program(EXE, args, o);
    }
};

TEST(CompressedInput, ReportEqualsThatOfThePlainFile) {
    Folders f;
    std::string plain = demo_result().bytes();
    mkdir(f.cwd.file("in").c_str(), 0755);
    write_file(f.cwd.file("in/DISC0001.DR2"), plain);
    write_file(f.cwd.file("in/DISC0001.ZB2"), container(plain, "DISC0001.DR2"));
    for (const char* sw : {"/@", "/B", "/C"}) {
        // Both logs go through the same runs in the same order, so they must match after each pair
        // whether a run appends or starts afresh.
        RunResult a = f.run({sw, "in/DISC0001.DR2", "plain.log"});
        RunResult b = f.run({sw, "in/DISC0001.ZB2", "packed.log"});
        EXPECT_EQ(a.exit_code, 0) << sw;
        EXPECT_EQ(b.exit_code, 0) << sw;
        EXPECT_EQ(read_file(f.cwd.file("packed.log")), read_file(f.cwd.file("plain.log"))) << sw;
        if (std::string(sw) == "/@") {
            EXPECT_EQ(b.out, DECOMPRESSING + a.out);
        }
    }
    EXPECT_EQ(f.cwd.entries(), (std::vector<std::string>{"in", "packed.log", "plain.log"}));
    EXPECT_EQ(f.tmp.entries(), std::vector<std::string>{});
}

TEST(CompressedInput, TheExtensionInsideThePackedFileIsRead) {
    Folders f;
    ResultFileWriter w = demo_result();
    ExtTotals t;
    // Too large for 32 bits. 4,700,100,000 / 1,048,576 is 4482.36, and the report is expected to
    // cut that to 4482.3, not round it to 4482.4.
    t.total_size = 4'700'100'000ull;
    std::string plain = w.bytes() + extension_bytes(w, t);
    write_file(f.cwd.file("DISC0001.DR2"), plain);
    write_file(f.cwd.file("DISC0001.ZB2"), container(plain, "DISC0001.DR2"));
    ASSERT_EQ(f.run({"/C", "DISC0001.DR2", "plain.log"}).exit_code, 0);
    ASSERT_EQ(f.run({"/C", "DISC0001.ZB2", "packed.log"}).exit_code, 0);
    std::string packed = read_file(f.cwd.file("packed.log"));
    // Equal logs would also come from two runs that both passed over the extension, so the size it
    // carries is looked for as well.
    EXPECT_NE(packed.find(cp437("[ Size:    4482.3M ]")), std::string::npos) << packed;
    EXPECT_EQ(packed, read_file(f.cwd.file("plain.log")));
}

TEST(CompressedInput, FilesOfTheStoredNameAreLeftAlone) {
    Folders f;
    std::string plain = demo_result().bytes();
    write_file(f.cwd.file("DISC1.ZB2"), container(plain, "DISC1.DR2"));
    write_file(f.cwd.file("DISC1.DR2"), "the user's own file");
    write_file(f.cwd.file("target"), "a link's target");
    write_file(f.cwd.file("OTHER.ZB2"), container(plain, "LINKED.DR2"));
    // The relative target resolves from the link's own folder, so LINKED.DR2 leads to the file
    // "target" beside it, and unpacking to the stored name would overwrite that file through the
    // link.
    ASSERT_EQ(symlink("target", f.cwd.file("LINKED.DR2").c_str()), 0);

    EXPECT_EQ(f.run({"/@", "DISC1.ZB2", "a.log"}).exit_code, 0);
    EXPECT_EQ(f.run({"/@", "OTHER.ZB2", "b.log"}).exit_code, 0);
    EXPECT_EQ(read_file(f.cwd.file("DISC1.DR2")), "the user's own file");
    EXPECT_EQ(read_file(f.cwd.file("target")), "a link's target");
    EXPECT_EQ(read_file(f.cwd.file("a.log")), read_file(f.cwd.file("b.log")));
    EXPECT_NE(read_file(f.cwd.file("a.log")).find("DEMO_DISC"), std::string::npos);
    EXPECT_EQ(f.tmp.entries(), std::vector<std::string>{});
}

TEST(CompressedInput, FailuresCleanUpAndEndWithCodeOne) {
    std::string plain = demo_result().bytes();
    // 'A', then codes that each name the entry being defined: strings of 2, 3, ... bytes, up to
    // one of 4001 bytes, past the decode stack.
    std::vector<uint16_t> growing = {'A'};
    // Code c stands for c - 256 bytes: 258 gives 2 bytes, 259 gives 3, and the last one, 4257,
    // gives 4001.
    for (uint16_t code = 258; code <= 256 + 4001; ++code) growing.push_back(code);
    growing.push_back(257);
    std::vector<uint8_t> long_stream = code_stream(growing);
    std::string too_long(long_stream.begin(), long_stream.end());
    std::vector<uint8_t> codes;
    lzw_pack(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), codes);
    std::string cut(codes.begin(), codes.begin() + codes.size() / 2);
    std::string old_version = plain;
    old_version[0] = 2;
    // Keeps just the header and fills it with 'N' from the name field to its end, so no NUL closes
    // the name; the intact codes added after it leave the name as the one thing wrong.
    std::string unterminated = container(plain, "X.DR2").substr(0, COMPRESSED_HEADER_SIZE);
    std::fill(unterminated.begin() + CH_FILE_NAME, unterminated.end(), 'N');
    unterminated += std::string(codes.begin(), codes.end());
    struct {
        const char* what;
        std::string bytes;
        // "usage" is a marker: the usage text must appear somewhere in the rest. Other values are
        // compared in full, so "" means that nothing more is printed.
        std::string out; // what follows the decompressing line
    } cases[] = {
        {"input ends before the end code", container(plain, "A.DR2", &cut), ""},
        {"a string past the decode stack", container("", "A.DR2", &too_long), ""},
        {"stored name with a folder", container(plain, "../A.DR2"), "usage"},
        {"stored name with a colon", container(plain, "C:A.DR2"), "usage"},
        {"stored name ..", container(plain, ".."), "usage"},
        {"empty stored name", container(plain, ""), "usage"},
        {"name without a NUL", unterminated, "usage"},
        {"shorter than its header", std::string("ZEMB\0\0\0", 7), "usage"},
        {"an old version inside", container(old_version, "A.DR2"),
         "(!) This version Scrivant too old..\r\n"},
    };
    for (const auto& c : cases) {
        Folders f;
        write_file(f.cwd.file("IN.ZB2"), c.bytes);
        RunResult r = f.run({"/@", "IN.ZB2", "x.log"});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        // rfind from position 0 tests for a prefix. It is an ASSERT because the substr below
        // throws when the output is shorter than the prefix.
        ASSERT_EQ(r.out.rfind(DECOMPRESSING, 0), 0u) << c.what;
        std::string rest = r.out.substr(DECOMPRESSING.size());
        if (c.out == "usage")
            EXPECT_NE(rest.find(" Usage: DravikLog"), std::string::npos) << c.what;
        else
            EXPECT_EQ(rest, c.out) << c.what;
        EXPECT_EQ(f.cwd.entries(), std::vector<std::string>{"IN.ZB2"}) << c.what;
        EXPECT_EQ(f.tmp.entries(), std::vector<std::string>{}) << c.what;
    }
}

TEST(CompressedInput, CancelRemovesTheCopy) {
    Folders f;
    write_file(f.cwd.file("IN.ZB2"), container(demo_result().bytes(), "IN.DR2"));
    int fd = open(f.cwd.file("x.log").c_str(), O_RDWR | O_CREAT, 0644);
    // Taken before the run starts, this lock keeps the program waiting at x.log, which is the
    // state in which the signal is sent.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = f.run({"/@", "IN.ZB2", "x.log"}, SIGTERM);
    close(fd);
    // 128 + 15, the usual exit code for an end by SIGTERM.
    EXPECT_EQ(r.exit_code, 143);
    EXPECT_EQ(read_file(f.cwd.file("x.log")), "");
    EXPECT_EQ(f.tmp.entries(), std::vector<std::string>{});
}

} // namespace
