// The tester meets disc faults through a FUSE layer (faultfs) under a folder or an image: every
// outcome of a file's test, the lost drive that comes back, stays away or comes back with another
// disc, cancelling, a kill in the middle, and a result file that cannot be written whole.
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string DRAVIK = DRAVIK_EXE;
const std::string DRAVIKLOG = DRAVIKLOG_EXE;

// The reports show this size as 292k, since 300000 / 1024 is 292.97 and the fraction is dropped.
constexpr uint64_t FILE_SIZE = 300000;
// The names sort in the order in which the files are recorded and tested, so the flag lists in the
// tests below read as A, B, C, D.
const std::vector<TreeFile> FILES = {
    {"A.BIN", "", FILE_SIZE},
    {"B.BIN", "", FILE_SIZE},
    {"C.BIN", "", FILE_SIZE},
    {"D.BIN", "", FILE_SIZE},
};

constexpr uint16_t PASSED = FR_TESTED;
constexpr uint16_t READ_FAULT = FR_TESTED | FR_BAD | 11;
constexpr uint16_t ENDED_EARLY = FR_TESTED | FR_BAD | 8;
constexpr uint16_t GENERAL_FAILURE = FR_TESTED | FR_BAD | 12;
constexpr uint16_t NOT_OPEN = FR_TESTED | FR_BAD | FR_NOT_OPEN;
constexpr uint16_t DRIVE_LOST = FR_TESTED | FR_BAD | FR_DRIVE_LOST | 2;
constexpr uint16_t STOPPED = FR_TESTED | FR_BAD | FR_STOPPED;
constexpr uint16_t UNTESTED = 0;

// Starts a program with its output thrown away; wait_exit gives its exit code as run_program does.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `done` holds, looking again every 10 ms; false when it still does not after a
// bound far beyond any run's need, so that a fault fails the test rather than hangs it.
bool wait_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The folder is passed as $0, so its path needs no quoting inside the script. The ASSERT ends only
// this function; the calling test goes on after a failure.
void sh_in(const std::string& dir, const std::string& script) {
    RunResult r = run_program("/bin/sh", {"-c", "cd \"$0\" && " + script, dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Each test gets its own folder with the four files in "tree" and an empty "mnt", over which it
// mounts faultfs with the rules it needs.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!fault_fs_available(&why)) GTEST_SKIP() << why;
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
        make_tree(dir.file("tree"), FILES);
        fs::create_directory(dir.file("mnt"));
    }
    // The flags come in record order, so a test can compare the outcome of a whole run with one
    // list.
    std::vector<uint16_t> flags(const std::string& result) {
        std::vector<uint16_t> out;
        for (const ResultRecord& r : read_result(result).records) out.push_back(r.flags);
        return out;
    }
    // The image's byte offset of file `name`'s data: its bytes are unique in the image.
    uint64_t offset_in_image(const std::string& image, const std::string& name) {
        std::string bytes = read_file(image);
        // The first 4096 bytes are enough to find the file. A name that is not in FILES, or data
        // that is not in the image, gives npos, which the caller has to check before counting with
        // it.
        for (const TreeFile& f : FILES)
            if (f.path == name) return bytes.find(tree_file_bytes(f).substr(0, 4096));
        return std::string::npos;
    }
    // The report's line for the record of `path`.
    std::string report_line(const std::string& result, const std::string& path) {
        std::string log = dir.file("r.log");
        // The log has the same name at each call, so the one from the call before is removed
        // first.
        std::remove(log.c_str());
        RunResult r = run_program(DRAVIKLOG, {result, log});
        EXPECT_EQ(r.exit_code, 0);
        std::string text = read_file(log);
        // Adding " [#" to the path ties the match to a record's line, where the number follows the
        // path. A path without such a line gives an empty string.
        size_t at = text.find(path + " [#");
        if (at == std::string::npos) return {};
        // The line lies between the line break before the match and the one after it; the 2 steps
        // over the CR LF in front.
        size_t start = text.rfind("\r\n", at);
        size_t end = text.find("\r\n", at);
        return text.substr(start + 2, end - start - 2);
    }
    TempDir dir;
};

// One row of the table in EveryOutcomeOfAFileTest: what is mounted, which fault is set, and what
// the run has to report about it.
struct FaultCase {
    const char* what;
    bool image;        // faultfs over an image of the tree, else over the tree itself
    std::string rules; // "@B" stands for the offset of B.BIN's data in the image
    std::vector<std::string> options;
    int exit_code;
    std::vector<uint16_t> flags; // A, B, C, D
    const char* err;             // somewhere on standard error
    // Stays 0 where the file was refused at opening. For a lost drive it is not compared, as the
    // count then depends on how far the read came.
    int64_t b_read = 0;          // bytes of B.BIN read before its fault
};

TEST_F(Faults, EveryOutcomeOfAFileTest) {
    const FaultCase cases[] = {
        {"no fault",
         false,
         "",
         {},
         0,
         {PASSED, PASSED, PASSED, PASSED},
         "mnt is the mount point of faultfs, which is not a disc or image: no volume descriptor\n"},
        {"EIO in the middle",
         false,
         "eio /B.BIN 100000 10",
         {},
         1,
         {PASSED, READ_FAULT, PASSED, PASSED},
         "\ndravik: B.BIN: read failed at byte 100000: Input/output error\n",
         100000},
        {"a file that ends early",
         false,
         "short /B.BIN 1000",
         {},
         1,
         {PASSED, ENDED_EARLY, PASSED, PASSED},
         "\ndravik: B.BIN: ends after 1000 of 300000 bytes\n",
         1000},
        {"an open refused",
         false,
         "eacces /B.BIN",
         {},
         1,
         {PASSED, NOT_OPEN, PASSED, PASSED},
         "\ndravik: B.BIN: cannot be opened: Permission denied\n"},
        {"the drive lost for a while",
         false,
         "lost /B.BIN 2",
         {"-w", "10"},
         1,
         {PASSED, DRIVE_LOST, PASSED, PASSED},
         "the same disc answers again"},
        {"the drive lost for good",
         false,
         "lost /B.BIN -1",
         {"-w", "2"},
         1,
         {PASSED, DRIVE_LOST, STOPPED, UNTESTED},
         "did not answer within 2 s"},
        {"EIO on the image",
         true,
         "eio /disc.iso @B+5000 1",
         {},
         1,
         {PASSED, READ_FAULT, PASSED, PASSED},
         "dravik: B.BIN: read failed at byte 5000: Input/output error\n",
         5000},
        {"the image's drive lost for a while",
         true,
         "lostat /disc.iso @B 2",
         {"-w", "10"},
         1,
         {PASSED, DRIVE_LOST, PASSED, PASSED},
         "the same disc answers again"},
        {"another disc after a lost drive",
         true,
         "lostat /disc.iso @B 1 OTHER",
         {"-w", "10"},
         1,
         {PASSED, DRIVE_LOST, STOPPED, UNTESTED},
         "another disc answers"},
    };
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    make_tree(dir.file("other"), {{"X.BIN", "another disc", 0}});
    ASSERT_EQ(make_image(dir.file("other"), dir.file("other.iso")), "");
    uint64_t b_at = offset_in_image(dir.file("disc.iso"), "B.BIN");
    ASSERT_NE(b_at, std::string::npos);
    for (const FaultCase& k : cases) {
        SCOPED_TRACE(k.what);
        std::string rules = k.rules;
        for (size_t at; (at = rules.find("@B")) != std::string::npos;) {
            uint64_t v = b_at;
            size_t end = at + 2;
            if (rules.compare(end, 1, "+") == 0) {
                size_t digits = end + 1;
                while (digits < rules.size() && isdigit(static_cast<unsigned char>(rules[digits])))
                    ++digits;
                v += std::stoull(rules.substr(end + 1, digits - end - 1));
                end = digits;
            }
            rules.replace(at, end - at, std::to_string(v));
        }
        size_t other = rules.find("OTHER");
        if (other != std::string::npos) rules.replace(other, 5, dir.file("other.iso"));

        FaultFs mount(k.image ? dir.file("disc.iso") : dir.file("tree"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules(rules + "\n");
        std::string source = k.image ? dir.file("mnt/disc.iso") : dir.file("mnt");
        std::string result = dir.file("fault.dr2");
        std::remove(result.c_str());
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"-q", source, result});
        RunResult r = run_program(DRAVIK, args);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_EQ(flags(result), k.flags);
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
        // Each file's block tells how far its read came and where on the disc it failed.
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.present);
        for (size_t f = 0; f < k.flags.size(); ++f) {
            const ExtFile& e = ext.files[f];
            SCOPED_TRACE(f);
            uint16_t got = k.flags[f];
            bool failed_read = (got & FR_BAD) && !(got & (FR_NOT_OPEN | FR_STOPPED));
            if (got == PASSED || got == UNTESTED) {
                EXPECT_EQ(e.bytes_read, got == PASSED ? FILE_SIZE : 0);
            } else if (got != DRIVE_LOST) {
                EXPECT_EQ(e.bytes_read, uint64_t(k.b_read));
            }
            EXPECT_EQ(e.error, got == READ_FAULT   ? uint32_t(EIO)
                               : got == NOT_OPEN   ? uint32_t(EACCES)
                               : got == DRIVE_LOST ? e.error
                                                   : 0u);
            if (!failed_read || !k.image) {
                EXPECT_EQ(e.fail_sector, EXT_NO_SECTOR);
            } else {
                EXPECT_EQ(e.fail_sector, (b_at + e.bytes_read) / 2048);
            }
        }
        EXPECT_EQ(ext.totals.run_bits,
                  k.flags.back() == UNTESTED ? EXT_RUN_LOST_DRIVE : EXT_RUN_TO_END);
    }
}

TEST_F(Faults, TheReportNamesEachFault) {
    FaultFs mount(dir.file("tree"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    // One fault for each file, so that a single run yields four different wordings in the report.
    mount.set_rules("eio /A.BIN 0 1\nshort /B.BIN 10\neacces /C.BIN\nlost /D.BIN 1\n");
    std::string result = dir.file("faults.dr2");
    RunResult r = run_program(DRAVIK, {"-q", dir.file("mnt"), result});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Comparing from the last "Report:" to the end also checks that nothing is printed after the
    // count of failed files.
    EXPECT_EQ(r.out.substr(r.out.rfind("Report:")),
              "Report:       draviklog " + result + "\n4 of 4 files failed.\n");
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    // The report is in code page 437, so the expected text with its arrow is converted before the
    // comparison.
    EXPECT_EQ(report_line(result, "?:\\A.BIN"), cp437("(!) ──> ?:\\A.BIN [#1, 292k, Read fault]"));
    EXPECT_EQ(report_line(result, "?:\\B.BIN"),
              cp437("(!) ──> ?:\\B.BIN [#2, 292k, Sector not found]"));
    EXPECT_EQ(report_line(result, "?:\\C.BIN"), cp437("(!) ──> ?:\\C.BIN [#3, 292k, Not open]"));
    EXPECT_EQ(report_line(result, "?:\\D.BIN"),
              cp437("(!) ──> ?:\\D.BIN [#4, 292k, Drive not ready]"));
    ResultContent c = read_result(result);
    // The refused file is counted apart from the bad ones: 3 bad, 1 not open and 0 good make the 4
    // files checked.
    EXPECT_EQ(header_i32(c.header, HDR_CHECK_FILE_COUNT), 4);
    EXPECT_EQ(header_i32(c.header, HDR_BAD_COUNT), 3);
    EXPECT_EQ(header_i32(c.header, HDR_NOT_OPEN_COUNT), 1);
    EXPECT_EQ(header_i32(c.header, HDR_OK_COUNT), 0);
}

// A cancel while B is read: the read under way (all of B, smaller than the smallest read) ends,
// B is kept, and testing stops at C, which is marked; the header and the extension are finished.
TEST_F(Faults, CancelStopsAfterTheReadUnderWayAndFinishesTheHeader) {
    constexpr uint64_t B_SIZE = 60000;
    make_tree(dir.file("cancel"), {{"A.BIN", "", FILE_SIZE},
                                   {"B.BIN", "", B_SIZE},
                                   {"C.BIN", "", FILE_SIZE},
                                   {"D.BIN", "", FILE_SIZE}});
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        FaultFs mount(dir.file("cancel"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules("slow /B.BIN 3000\n");
        std::string result = dir.file("cancel.dr2");
        std::remove(result.c_str());
        pid_t pid = spawn(DRAVIK, {"-q", dir.file("mnt"), result});
        bool reached = wait_until([&] {
            ResultContent c = read_result(result);
            return c.records.size() == 4 && c.records[1].flags == STOPPED;
        });
        kill(pid, sig);
        EXPECT_EQ(wait_exit(pid), 128 + sig);
        ASSERT_TRUE(reached) << "B.BIN never came under test";
        EXPECT_EQ(flags(result), (std::vector<uint16_t>{PASSED, PASSED, STOPPED, UNTESTED}));
        ResultContent c = read_result(result);
        EXPECT_EQ(c.header.bytes[HDR_SCAN_FINISHED], 1);
        EXPECT_EQ(header_i32(c.header, HDR_CHECK_FILE_COUNT), 2);
        EXPECT_EQ(header_i32(c.header, HDR_OK_COUNT), 2);
        EXPECT_EQ(header_i32(c.header, HDR_FILE_COUNT), 4);
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.present);
        EXPECT_EQ(ext.totals.run_bits, EXT_RUN_SIGNAL);
        EXPECT_EQ(ext.totals.ok_size, FILE_SIZE + B_SIZE);
        EXPECT_EQ(ext.files[1].bytes_read, B_SIZE);
        EXPECT_EQ(ext.files[2].bytes_read, 0u);
    }
}

TEST_F(Faults, AKilledRunShowsTheFileUnderTestAsStopped) {
    FaultFs mount(dir.file("tree"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("slow /C.BIN 60000\n");
    std::string result = dir.file("killed.dr2");
    // Killed once B is counted and C is under test: its read waits a minute.
    pid_t pid = spawn(DRAVIK, {"-q", dir.file("mnt"), result});
    bool reached = wait_until([&] {
        ResultContent c = read_result(result);
        return c.records.size() == 4 && header_i32(c.header, HDR_CHECK_FILE_COUNT) == 2 &&
               c.records[2].flags == STOPPED;
    });
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    ASSERT_TRUE(reached) << "C.BIN never came under test";
    ResultContent c = read_result(result);
    EXPECT_EQ(c.bytes, RESULT_HEADER_SIZE + (4 + 1 + 4) * RECORD_SIZE);
    EXPECT_EQ(flags(result), (std::vector<uint16_t>{PASSED, PASSED, STOPPED, UNTESTED}));
    EXPECT_EQ(header_i32(c.header, HDR_CHECK_FILE_COUNT), 2);
    EXPECT_EQ(header_i32(c.header, HDR_OK_COUNT), 2);
    EXPECT_EQ(header_i32(c.header, HDR_BAD_COUNT), 0);
    EXPECT_EQ(report_line(result, "?:\\B.BIN"), " +      ?:\\B.BIN [#2, 292k]");
    EXPECT_EQ(report_line(result, "?:\\C.BIN"),
              cp437("Stop──> ?:\\C.BIN [#3, 292k, Not test it!]"));
    // A report of the bad files alone shows where the test stopped.
    std::string bad = dir.file("bad.log");
    ASSERT_EQ(run_program(DRAVIKLOG, {"/B", result, bad}).exit_code, 0);
    std::string log = read_file(bad);
    EXPECT_NE(log.find(cp437("\r\nStop──> ?:\\C.BIN [#3, 292k, Not test it!]\r\n")),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("B.BIN ["), std::string::npos) << log;
    RunResult json = run_program(DRAVIKLOG, {"--json", result});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"path\": \"?:\\\\C.BIN\", \"name\": \"C.BIN\", \"size\": 300000, "
                            "\"first_sector\": null, \"outcome\": \"stopped\""),
              std::string::npos)
        << json.out;
}

// Killed at any moment, the records show every file tested so far, the file under test (and
// those whose outcomes are not yet written) as stopped, and the header's counters agree with them
// or lag behind, never ahead; the report shows the same.
TEST_F(Faults, AKillAtAnyMomentLeavesRecordsAndCountersThatAgree) {
    std::vector<TreeFile> files;
    std::string rules;
    for (int i = 0; i < 12; ++i) {
        std::string name = "F" + std::to_string(10 + i) + ".BIN";
        files.push_back({name, "", 20000});
        rules += "slow /" + name + " 150\n";
    }
    rules += "eio /F13.BIN 0 1\neacces /F17.BIN\n";
    make_tree(dir.file("many"), files);
    FaultFs mount(dir.file("many"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules(rules);
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> moment(0, 2200);
    for (int round = 0; round < 8; ++round) {
        RunOptions o;
        o.signal = SIGKILL;
        o.signal_after_ms = moment(random);
        SCOPED_TRACE("killed after " + std::to_string(o.signal_after_ms) + " ms");
        std::string result = dir.file("k.dr2");
        std::remove(result.c_str());
        run_program(DRAVIK, {"-q", dir.file("mnt"), result}, o);
        if (!file_exists(result)) continue; // killed before it was made
        ResultContent c = read_result(result);
        size_t done = 0, passed = 0, bad = 0, not_open = 0, stopped = 0;
        for (const ResultRecord& rec : c.records) {
            if (rec.flags == STOPPED) {
                ++stopped;
                continue;
            }
            if (rec.flags == UNTESTED) continue;
            ++done;
            passed += rec.flags == PASSED;
            not_open += rec.flags == NOT_OPEN;
            bad += rec.flags != PASSED;
        }
        int32_t checked = header_i32(c.header, HDR_CHECK_FILE_COUNT);
        int32_t ok = header_i32(c.header, HDR_OK_COUNT);
        int32_t failed =
            header_i32(c.header, HDR_BAD_COUNT) + header_i32(c.header, HDR_NOT_OPEN_COUNT);
        EXPECT_LE(checked, int32_t(done)) << checked << " counted, " << done << " tested";
        EXPECT_EQ(checked, ok + failed);
        EXPECT_LE(ok, int32_t(passed));
        EXPECT_LE(failed, int32_t(bad));
        EXPECT_LE(header_i32(c.header, HDR_NOT_OPEN_COUNT), int32_t(not_open));
        EXPECT_EQ(int32_t(done) - checked, int32_t(passed) - ok + int32_t(bad) - failed);

        std::string log = dir.file("k.log");
        std::remove(log.c_str());
        RunResult report = run_program(DRAVIKLOG, {result, log});
        ASSERT_EQ(report.exit_code, 0) << report.out;
        std::string text = read_file(log);
        auto lines_with = [&](const std::string& start) {
            size_t n = 0;
            for (size_t at = 0; (at = text.find("\r\n" + start, at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        EXPECT_EQ(lines_with(" +      ?:"), passed);
        EXPECT_EQ(lines_with(cp437("(!) ──> ?:")), bad);
        EXPECT_EQ(lines_with(cp437("Stop──> ?:")), stopped);
        EXPECT_NE(text.find("check files - " + std::to_string(checked) + ":"), std::string::npos);
    }
}

// A map that cannot be written is known before the test where it can be (one line, exit 2,
// nothing made); one that still fails at the end comes after the summary and the verdict, and
// the run fails.
TEST_F(Faults, AMapThatCannotBeWrittenIsToldBeforeTheTestOrAfterTheVerdict) {
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    fs::create_directory(dir.file("ro"));
    {
        FaultFs image(dir.file("disc.iso"), dir.file("ro")); // a read-only mount
        ASSERT_TRUE(image.ok()) << image.messages();
        const std::string r = dir.file("r.dr2");
        struct Case {
            std::string map;
            std::string err;
        } cases[] = {
            {dir.file("ro/m.svg"),
             "cannot write the map " + dir.file("ro/m.svg") + ": Read-only file system"},
            {dir.file("none/m.svg"),
             "cannot write the map " + dir.file("none/m.svg") + ": No such file or directory"},
            {r, r + " is the result file; the map needs a name of its own"},
            {dir.path() + "/./r.dr2",
             dir.path() + "/./r.dr2 is the result file; the map needs a name of its own"},
            {dir.file("disc.iso"),
             dir.file("disc.iso") + " is the source; the map needs a name of its own"},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.map);
            RunResult run = run_program(DRAVIK, {"-q", "--map", k.map, dir.file("disc.iso"), r});
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.err, "dravik: " + k.err + "\n");
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(file_exists(r));
        }
    }
    fs::create_directory(dir.file("out"));
    FaultFs full(dir.file("out"), dir.file("mnt"));
    ASSERT_TRUE(full.ok()) << full.messages();
    full.set_rules("nospace 0\n");
    RunResult run = run_program(
        DRAVIK, {"-q", "--map", dir.file("mnt/m.svg"), dir.file("tree"), dir.file("r.dr2")});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out.substr(run.out.rfind("Report:")),
              "Report:       draviklog " + dir.file("r.dr2") + "\nAll 4 files passed.\n");
    std::string last = "dravik: cannot write the map " + dir.file("mnt/m.svg");
    EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1, last.size()), last)
        << run.err;
    EXPECT_EQ(fs::directory_iterator(dir.file("mnt")) == fs::directory_iterator(), true)
        << "no piece of a map is left";
}

TEST_F(Faults, AResultFileBeingWrittenIsNeverReplacedAndReportsAsItIs) {
    for (const char* name : {"held.dr2", "held.zb2"}) {
        SCOPED_TRACE(name);
        FaultFs mount(dir.file("tree"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules("slow /B.BIN 4000\n");
        std::string result = dir.file(name);
        std::string working = dir.file("held.dr2");
        // The first run holds its file while B is under test.
        pid_t first = spawn(DRAVIK, {"-q", dir.file("mnt"), result});
        bool reached = wait_until([&] {
            ResultContent c = read_result(working);
            return c.records.size() == 4 && c.records[1].flags == STOPPED;
        });
        RunResult second = run_program(DRAVIK, {"-q", "-f", dir.file("tree"), result});
        RunResult report = run_program(DRAVIKLOG, {working, dir.file("held.log")});
        kill(first, SIGTERM);
        EXPECT_EQ(wait_exit(first), 128 + SIGTERM);
        ASSERT_TRUE(reached) << "B.BIN never came under test";
        EXPECT_EQ(second.exit_code, 2);
        EXPECT_EQ(second.err, "dravik: " + working + " is being written by another test\n");
        EXPECT_EQ(report.exit_code, 0) << report.out;
        EXPECT_TRUE(file_exists(result)) << "the first run's result";
        fs::remove(result);
        fs::remove(working);
    }
}

TEST_F(Faults, TheWorkingFileOfAKilledCompressedRunIsKept) {
    FaultFs mount(dir.file("tree"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("slow /B.BIN 3000\n");
    pid_t pid = spawn(DRAVIK, {"-q", dir.file("mnt"), dir.file("disc.zb2")});
    bool reached = wait_until([&] {
        ResultContent c = read_result(dir.file("disc.dr2"));
        return c.records.size() == 4 && c.records[1].flags == STOPPED;
    });
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    ASSERT_TRUE(reached) << "B.BIN never came under test";
    std::string kept = read_file(dir.file("disc.dr2"));
    ASSERT_GE(kept.size(), RESULT_HEADER_SIZE);
    write_file(dir.file("disc.zb2"), std::string("ZEMB", 4)); // an older compressed result
    RunResult again = run_program(DRAVIK, {"-q", "-f", dir.file("tree"), dir.file("disc.zb2")});
    EXPECT_EQ(again.exit_code, 2);
    const std::string w = dir.file("disc.dr2"), z = dir.file("disc.zb2");
    EXPECT_EQ(again.err, "dravik: " + w + " is left by a test of " + z +
                             " that did not end; its records are kept there (draviklog " + w +
                             " reports them): move it away or remove it to test into " + z +
                             " again\n");
    EXPECT_EQ(read_file(w), kept);
    EXPECT_EQ(read_file(z), "ZEMB") << "nothing is removed for a run that cannot start";
}

// Times: small files read together share the read's time by their bytes, so that every file
// has a time and their sum is what the source took (bytes over its rate); the run's start is
// taken when it begins, also when the scan (of a slow image, in its opening) takes long.
TEST_F(Faults, ReadTimesAddUpToTheSourcesRateAndTheStartIsTheRunsBeginning) {
    constexpr uint64_t RATE = 1000000;
    constexpr uint64_t SIZE = 10 * 2048; // whole sectors: the reads hold no padding
    std::vector<TreeFile> small;
    for (int i = 0; i < 40; ++i)
        small.push_back({"S" + std::to_string(100 + i) + ".BIN", "", SIZE});
    make_tree(dir.file("small"), small);
    ASSERT_EQ(make_image(dir.file("small"), dir.file("small.iso")), "");
    {
        FaultFs mount(dir.file("small.iso"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules("rate /small.iso " + std::to_string(RATE) + "\n");
        RunResult r = run_program(DRAVIK, {"-q", dir.file("mnt/small.iso"), dir.file("t.dr2")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The summary's speed is of every byte read, the sectors outside files too: the size
        // it gives over its time (sizes cut to 2 or 3 digits, times to a tenth of a second).
        double seconds = 0, size = 0, rate = 0;
        char size_unit = 0, rate_unit = 0;
        size_t at = r.out.find("Time:");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Time: %lf s, %lf%c at %lf%c/s", &seconds, &size,
                              &size_unit, &rate, &rate_unit),
                  5)
            << r.out;
        auto bytes_of = [](double v, char unit) { return v * (unit == 'M' ? 1048576 : 1024); };
        double ratio = bytes_of(rate, rate_unit) * seconds / bytes_of(size, size_unit);
        EXPECT_GT(ratio, 0.85) << r.out; // the files' bytes alone: about 0.7
        EXPECT_LT(ratio, 1.2) << r.out;
    }
    Extension ext = ext_read_path(dir.file("t.dr2"));
    ASSERT_TRUE(ext.present);
    uint64_t ms = 0, bytes = 0;
    for (const ExtFile& f : ext.files) {
        EXPECT_GE(f.milliseconds, 1u) << "a file read has a time";
        ms += f.milliseconds;
        bytes += f.bytes_read;
    }
    ASSERT_EQ(bytes, 40 * SIZE);
    double expected_ms = 1000.0 * double(bytes) / double(RATE); // 819 ms at the least
    std::printf("40 files of 20k at %llu bytes/s: %llu ms, %.0f ms by the rate\n",
                static_cast<unsigned long long>(RATE), static_cast<unsigned long long>(ms),
                expected_ms);
    EXPECT_GE(double(ms), expected_ms * 0.9);
    EXPECT_LE(double(ms), expected_ms * 1.1);

    // A scan of many folders at 20 kB/s: two seconds at the least, before any file is read.
    std::vector<TreeFile> folders;
    for (int i = 0; i < 24; ++i) folders.push_back({"D" + std::to_string(10 + i) + "/A.TXT", "a"});
    make_tree(dir.file("folders"), folders);
    ASSERT_EQ(make_image(dir.file("folders"), dir.file("folders.iso")), "");
    FaultFs mount(dir.file("folders.iso"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("rate /folders.iso 20000\n");
    RunResult r = run_program(DRAVIK, {"-qn", dir.file("mnt/folders.iso"), dir.file("n.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Extension scanned = ext_read_path(dir.file("n.dr2"));
    ASSERT_TRUE(scanned.present);
    EXPECT_GE(scanned.totals.end - scanned.totals.start, 2) << "the start is before the scan";
}

// A drive at about 1x (150 KB/s): reads planned to take about a second, so that the line moves
// in k/s and a stop takes effect after the read under way, said at once on the terminal.
TEST_F(Faults, ASlowDriveStopsAfterTheReadUnderWay) {
    make_tree(dir.file("big"), {{"BIG.BIN", "", 3000000}});
    std::vector<TreeFile> small; // read side by side from an image
    for (int i = 0; i < 60; ++i)
        small.push_back({"S" + std::to_string(100 + i) + ".BIN", "", 30000});
    make_tree(dir.file("small"), small);
    ASSERT_EQ(make_image(dir.file("small"), dir.file("small.iso")), "");
    struct Case {
        const char* what;
        std::string backing, source, rules;
    } cases[] = {
        {"a large file in a folder", dir.file("big"), dir.file("mnt"), "rate /BIG.BIN 150000\n"},
        {"small files of an image", dir.file("small.iso"), dir.file("mnt/small.iso"),
         "rate /small.iso 150000\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FaultFs mount(k.backing, dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules(k.rules);
        std::string result = dir.file("slow.dr2");
        std::remove(result.c_str());
        TerminalRun run(DRAVIK, {k.source, result});
        // Once a read's speed shows on the line, the test is reading.
        ASSERT_TRUE(run.wait_for("k/s, ")) << run.output();
        auto signalled = std::chrono::steady_clock::now();
        run.signal(SIGINT);
        EXPECT_TRUE(run.wait_for("\r\033[Kdravik: stopping after the current read...\n"))
            << run.output();
        EXPECT_EQ(run.wait_exit(), 128 + SIGINT) << run.output();
        std::printf(
            "%s: stopped %.0f ms after the interrupt\n", k.what,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled)
                .count());
        std::vector<uint16_t> got = flags(result);
        EXPECT_NE(std::find(got.begin(), got.end(), STOPPED), got.end());
        EXPECT_LT(std::count(got.begin(), got.end(), PASSED), std::ptrdiff_t(got.size()));
    }
}

// The first SIGINT is heard at once although the reading thread waits in a read (of about a
// second or more at 40,000 bytes a second): signals are taken on a thread of their own. faultfs
// logs a read when it answers: no read has answered between the signal and the notice.
TEST_F(Faults, TheFirstInterruptIsHeardWhileAReadWaits) {
    make_tree(dir.file("big"), {{"BIG.BIN", "", 1000000}});
    std::string log = dir.file("reads.log");
    FaultFs mount(dir.file("big"), dir.file("mnt"), log);
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("rate /BIG.BIN 40000\n");
    // The bytes faultfs has answered for BIG.BIN so far.
    auto answered = [&] {
        uint64_t bytes = 0;
        std::istringstream lines(read_file(log));
        for (std::string word, path; lines >> word;) {
            if (word != "read") continue;
            uint64_t offset = 0, size = 0;
            long long result = 0;
            lines >> path >> offset >> size >> result;
            if (path == "/BIG.BIN" && result > 0) bytes += uint64_t(result);
        }
        return bytes;
    };
    TerminalRun run(DRAVIK, {dir.file("mnt"), dir.file("r.dr2")});
    // The line shows a speed once the first read has answered; the next is under way then.
    ASSERT_TRUE(run.wait_for("k/s, ")) << run.output();
    size_t before = run.output().size();
    uint64_t at_signal = answered();
    run.signal(SIGINT);
    ASSERT_TRUE(run.wait_for("dravik: stopping after the current read...\n", before))
        << run.output();
    EXPECT_EQ(answered(), at_signal) << "the notice came after the read under way";
    EXPECT_EQ(run.wait_exit(), 128 + SIGINT) << run.output();
}

// The scan of a slow image shows its progress and, when a read takes long, that it waits for the
// drive; a cancel then stops it after the read under way, and the verdict says no file was tested.
TEST_F(Faults, ASlowScanShowsItsWaitAndStopsWithATrueVerdict) {
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    FaultFs mount(dir.file("disc.iso"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("rate /disc.iso 300\n"); // a sector in 6.8 s
    TerminalRun run(DRAVIK, {dir.file("mnt/disc.iso"), dir.file("r.dr2")});
    ASSERT_TRUE(run.wait_for("scanning: ")) << run.output();
    ASSERT_TRUE(run.wait_for(", waiting for the drive, ")) << run.output();
    run.signal(SIGINT);
    EXPECT_TRUE(run.wait_for("dravik: stopping after the current read...\n")) << run.output();
    EXPECT_EQ(run.wait_exit(), 128 + SIGINT) << run.output();
    EXPECT_NE(run.output().find("Stopped during the scan: no file was tested.\n"),
              std::string::npos)
        << run.output();
}

TEST_F(Faults, AReadThatDoesNotAnswerShowsHowLongItWaits) {
    make_tree(dir.file("stuck"), {{"A.BIN", "", 1000}, {"B.BIN", "", 1000}});
    FaultFs mount(dir.file("stuck"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    // B's read is held until the line that tells of the wait is out, then let go.
    mount.set_rules("hold /B.BIN 0\n");
    TerminalRun run(DRAVIK, {dir.file("mnt"), dir.file("stuck.dr2")});
    ASSERT_TRUE(run.wait_for("testing: 1/2 files, waiting for the drive, ")) << run.output();
    ASSERT_TRUE(run.wait_for(" s  B.BIN")) << run.output();
    mount.set_rules("");
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    // The line counts whole seconds from the fifth on, never fewer.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        run.output(), m,
        std::regex("testing: 1/2 files, waiting for the drive, ([0-9]+) s  B\\.BIN")))
        << run.output();
    EXPECT_GE(std::stoi(m[1]), 5) << run.output();
    EXPECT_EQ(run.output().find("waiting for the drive, 4 s"), std::string::npos) << run.output();
}

TEST_F(Faults, AResultFileThatCannotBeWrittenWholeEndsOnARecord) {
    std::vector<TreeFile> many;
    for (int i = 0; i < 20; ++i) many.push_back({"F" + std::to_string(100 + i) + ".TXT", "x", 0});
    make_tree(dir.file("many"), many);
    fs::create_directory(dir.file("out"));
    // Both limits are below what 20 records need, so writing fails in either case; records says
    // how many whole ones fit.
    struct Case {
        const char* what;
        bool full_disk; // else a file-size limit of 3 KiB
        size_t records; // whole records left
    } cases[] = {
        {"a full disk", true, 5},
        {"a file-size limit", false, 10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string result;
        RunResult r;
        if (k.full_disk) {
            FaultFs out(dir.file("out"), dir.file("mnt"));
            ASSERT_TRUE(out.ok()) << out.messages();
            // The space ends 50 bytes into the sixth record. That piece has to be cut off again,
            // leaving exactly five.
            out.set_rules("nospace " + std::to_string(RESULT_HEADER_SIZE + 5 * RECORD_SIZE + 50) +
                          "\n");
            result = dir.file("mnt/full.dr2");
            r = run_program(DRAVIK, {"-q", dir.file("many"), result});
            // The mount is taken down before the result is read, which is then done in the folder
            // underneath.
            out.stop();
            result = dir.file("out/full.dr2");
        } else {
            result = dir.file("out/limit.dr2");
            // bash counts this limit in blocks of 1024 bytes, where other shells may use 512. With
            // exec the tester takes the shell's place, so the exit code is its own.
            r = run_program("/bin/bash", {"-c", "ulimit -f 3; exec \"$0\" -q \"$1\" \"$2\"", DRAVIK,
                                          dir.file("many"), result});
        }
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("cannot write the result file"), std::string::npos) << r.err;
        ResultContent c = read_result(result);
        // The length must end exactly on a record, so that the result can still be read and
        // reported.
        EXPECT_EQ(c.bytes, RESULT_HEADER_SIZE + k.records * RECORD_SIZE);
        EXPECT_EQ(c.records.size(), k.records);
        RunResult report = run_program(DRAVIKLOG, {result, dir.file("w.log")});
        EXPECT_EQ(report.exit_code, 0);
    }
}

TEST_F(Faults, AFolderThatCannotBeReadIsNamedAndFailsTheRun) {
    // The two folders join the four files already in the tree. SUB is refused, and SUB2 shows
    // whether the scan goes on after it.
    make_tree(dir.file("tree"), {{"SUB/E.BIN", "e", 0}, {"SUB2/F.BIN", "f", 0}});
    FaultFs mount(dir.file("tree"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("eacces /SUB\n");
    std::string result = dir.file("dir.dr2");
    RunResult r = run_program(DRAVIK, {"-q", dir.file("mnt"), result});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read the folder SUB"), std::string::npos) << r.err;
    ResultContent c = read_result(result);
    // The folder that could not be read still counts, with the root and SUB2, but the scan is not
    // marked as finished. The five records are the root's four files and SUB2's one.
    EXPECT_EQ(c.header.bytes[HDR_SCAN_FINISHED], 0);
    EXPECT_EQ(header_i32(c.header, HDR_DIR_COUNT), 3);
    EXPECT_EQ(c.records.size(), 5u);
    EXPECT_EQ(c.records.back().path, "?:\\SUB2\\F.BIN");
    // A scan cut short still has the extension of what it found.
    Extension ext = ext_read_path(result);
    ASSERT_TRUE(ext.present);
    EXPECT_EQ(ext.files.size(), 5u);
}

TEST_F(Faults, AChecksumListThatCannotBeReadIsAFailedFileAndNotUsed) {
    make_tree(dir.file("own"), {{"A.BIN", "a", 0}});
    // The digest does not belong to A.BIN, so if the list were used in spite of its read error,
    // A.BIN would fail as well.
    write_file(dir.file("own/MD5SUMS"), "00000000000000000000000000000000  A.BIN\n");
    FaultFs mount(dir.file("own"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("eio /MD5SUMS 0 1\n");
    std::string result = dir.file("list.dr2");
    RunResult r = run_program(DRAVIK, {"-q", dir.file("mnt"), result});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // A.BIN, then MD5SUMS: the list failed, so its wrong digest is not held against A.BIN.
    EXPECT_EQ(flags(result), (std::vector<uint16_t>{PASSED, READ_FAULT}));
}

// One read as faultfs logged it. The result is signed, unlike the size asked for, since a failed
// read gives a negative one.
struct LoggedRead {
    std::string path;
    uint64_t offset, size;
    int64_t result;
};

// An "open" entry has only a path, which is skipped; any other entry has a path, an offset, a size
// and a result. Fields are split at white space, so the paths in such a test must have none.
std::vector<LoggedRead> logged_reads(const std::string& log) {
    std::vector<LoggedRead> out;
    std::istringstream in(read_file(log));
    std::string word;
    while (in >> word) {
        if (word == "open") {
            in >> word;
            continue;
        }
        LoggedRead r;
        in >> r.path >> r.offset >> r.size >> r.result;
        out.push_back(r);
    }
    return out;
}

TEST_F(Faults, FilesAreReadOnceInTheOrderTheyLieAndNeverPastTheirSize) {
    // xorriso lays out DATA's files before the root's; the scan records the root's first.
    make_tree(dir.file("own"), {{"ROOT.BIN", "", 1500000}, {"DATA/FIRST.BIN", "", 2500000}});
    // The list gives both files a digest to be checked against, which the "Verified" line counts
    // later.
    sh_in(dir.file("own"), "sha256sum ROOT.BIN DATA/FIRST.BIN > SHA256SUMS");
    ASSERT_EQ(make_image(dir.file("own"), dir.file("disc.iso")), "");
    std::string image = read_file(dir.file("disc.iso"));
    uint64_t root_at = image.find(read_file(dir.file("own/ROOT.BIN")).substr(0, 4096));
    uint64_t first_at = image.find(read_file(dir.file("own/DATA/FIRST.BIN")).substr(0, 4096));
    // The test means something only if the order on the disc differs from the order of the
    // records.
    ASSERT_LT(first_at, root_at);

    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "image");
        std::string log = dir.file(folder ? "folder.log" : "image.log");
        FaultFs mount(folder ? dir.file("own") : dir.file("disc.iso"), dir.file("mnt"), log);
        ASSERT_TRUE(mount.ok()) << mount.messages();
        std::string result = dir.file(folder ? "folder.dr2" : "image.dr2");
        RunResult r = run_program(
            DRAVIK, {"-q", folder ? dir.file("mnt") : dir.file("mnt/disc.iso"), result});
        // The mount is stopped before its log is read, so that the log is complete.
        mount.stop();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Verified:     2 files"), std::string::npos) << r.out;
        std::vector<LoggedRead> reads = logged_reads(log);
        if (folder) {
            // Each file read from its start to its size once, in scan order (no extents here).
            std::map<std::string, uint64_t> next;
            std::vector<std::string> order;
            for (const LoggedRead& rd : reads) {
                uint64_t size = fs::file_size(dir.file("own") + rd.path);
                // A path not seen before starts at 0 in the map, so a file's first read must begin
                // at its start and each later one where the last ended. A gap, a repeat or a jump
                // back fails here.
                EXPECT_EQ(rd.offset, next[rd.path]) << rd.path << " read again or out of order";
                EXPECT_LE(rd.offset + rd.size, size) << rd.path << " read past its size";
                if (rd.offset == 0) order.push_back(rd.path);
                // Moves on by the bytes that were really delivered; a failed read counts as none,
                // so reading the same place again would be accepted.
                next[rd.path] = rd.offset + uint64_t(std::max<int64_t>(rd.result, 0));
            }
            // The list comes first although the scan order would not put it there, as its digests
            // are needed for the files that follow.
            EXPECT_EQ(order,
                      (std::vector<std::string>{"/SHA256SUMS", "/ROOT.BIN", "/DATA/FIRST.BIN"}));
            EXPECT_EQ(next["/ROOT.BIN"], 1500000u);
            EXPECT_EQ(next["/DATA/FIRST.BIN"], 2500000u);
        } else {
            // The files' data is read in the order of their extents, once, up to their sizes.
            uint64_t last_first = 0, last_root = 0;
            size_t first_reads = 0, root_reads = 0;
            for (const LoggedRead& rd : reads) {
                // Reads outside the two files' data, such as those of the image's own structures,
                // match neither range and are not checked.
                if (rd.offset >= first_at && rd.offset < first_at + 2500000) {
                    EXPECT_EQ(root_reads, 0u) << "FIRST.BIN lies first and is read first";
                    EXPECT_EQ(rd.offset, first_at + last_first);
                    EXPECT_LE(rd.offset + rd.size, first_at + 2500000);
                    last_first += rd.size;
                    ++first_reads;
                } else if (rd.offset >= root_at && rd.offset < root_at + 1500000) {
                    EXPECT_EQ(rd.offset, root_at + last_root);
                    EXPECT_LE(rd.offset + rd.size, root_at + 1500000);
                    last_root += rd.size;
                    ++root_reads;
                }
            }
            EXPECT_EQ(last_first, 2500000u);
            EXPECT_EQ(last_root, 1500000u);
        }
    }
}

} // namespace

// The fixture lies in the unnamed namespace closed above but can still be used here, as it is the
// same source file.
TEST_F(Faults, SmallFilesReadTogetherKeepEachTheirOwnOutcome) {
    // Six files of 20 KB lie side by side in the image and are read a few at a time in one read;
    // a read error in the third fails that read, and those files are read again one by one.
    std::vector<TreeFile> small;
    for (int i = 0; i < 6; ++i) small.push_back({"S" + std::to_string(i) + ".BIN", "", 20000});
    make_tree(dir.file("small"), small);
    ASSERT_EQ(make_image(dir.file("small"), dir.file("small.iso")), "");
    std::string image = read_file(dir.file("small.iso"));
    // Each file's 20000 bytes fill 10 sectors of 2048, so the next one starts 20480 bytes later
    // and S2 lies 40960 bytes after S0.
    uint64_t s0_at = image.find(tree_file_bytes(small[0]).substr(0, 4096));
    uint64_t s2_at = image.find(tree_file_bytes(small[2]).substr(0, 4096));
    ASSERT_NE(s2_at, std::string::npos);
    struct Case {
        const char* what;
        std::string rules;
        std::vector<uint16_t> flags;
    } cases[] = {
        {"no fault", "", std::vector<uint16_t>(6, PASSED)},
        {"a read error in the third file",
         "eio /small.iso " + std::to_string(s2_at + 7000) + " 1",
         {PASSED, PASSED, READ_FAULT, PASSED, PASSED, PASSED}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string log = dir.file("small.log");
        // A log left from the first round would let the check for a joint read pass on old
        // entries.
        std::remove(log.c_str());
        FaultFs mount(dir.file("small.iso"), dir.file("mnt"), log);
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules(k.rules + "\n");
        std::string result = dir.file("small.dr2");
        std::remove(result.c_str());
        RunResult r = run_program(DRAVIK, {"-q", dir.file("mnt/small.iso"), result});
        mount.stop();
        EXPECT_EQ(r.exit_code, k.rules.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(flags(result), k.flags);
        // A read from the first file's start goes on into the next ones.
        bool together = false;
        // Looks for a read from S0's start over at least 60960 bytes: two files with their padding
        // and the data of the third. It must show up in the fault case too, as the joint read is
        // tried before the single ones.
        for (const LoggedRead& rd : logged_reads(log))
            together |= rd.offset == s0_at && rd.size >= 2 * 20480 + 20000;
        EXPECT_TRUE(together);
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.present);
        for (size_t f = 0; f < 6; ++f) {
            // Only S2 stops short, after the 7000 bytes before its fault, and without the whole
            // file it gets no digest. Its neighbours from the failed joint read must end up
            // complete.
            EXPECT_EQ(ext.files[f].bytes_read, k.flags[f] == PASSED ? 20000u : 7000u) << f;
            EXPECT_EQ(ext.files[f].has_digest, k.flags[f] == PASSED) << f;
        }
        // The sector is that of the failed byte, not of the file's start: 7000 / 2048 is 3, so it
        // lies three sectors into S2.
        EXPECT_EQ(ext.files[2].fail_sector,
                  k.rules.empty() ? EXT_NO_SECTOR : uint32_t((s2_at + 7000) / 2048));
    }
}
