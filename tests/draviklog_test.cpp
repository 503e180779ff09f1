// End-to-end runs of the built report maker in fresh temporary folders.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The path must hold no single quote, since AClosedPipeOnStandardOutputDoesNotCutTheReport pastes
// it between single quotes into a shell command.
const std::string EXE = DRAVIKLOG_EXE;

RunOptions in_dir(const std::string& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return o;
}
// Leaves `cwd` empty, so `Demo::run` fills in its own folder. LC_ALL outranks the other locale
// variables, so the caller's environment can't change the result.
RunOptions with_locale(const char* locale) {
    RunOptions o;
    o.env["LC_ALL"] = locale;
    return o;
}

// Kept as code page 437 bytes, in which a box or square is one byte. StatusLinesOfANormalRun
// relies on that when it counts offsets from `BANNER.size()`.
const std::string BANNER =
    cp437("Dravik  version 1.0  ■■■  CD-ROM test report\r\nScrivant.\r\n\r\n");
const std::string USAGE = crlf(" Usage: DravikLog [key] <.dr2/.zb2-file name> <log-file name>\n"
                               "  keys: /B - bad files put to log-file only\n"
                               "        /C - CD-ROM card put to log-file only\n"
                               "        default - all tested file put to log-file\n\n");
// The single space after the line break belongs to the text: the turning progress mark is drawn
// right after it, each frame followed by a backspace.
const std::string PROCESSING = cp437(" ■  Log proccessing (any key - cancel)..\r\n ");
// Starts with a bare carriage return so that it overwrites the progress mark. There is no line
// feed between the two.
const std::string OK_LINE = "\r      .. ok\r\n";

// The samples of the documentation: the card, the file list in modes 0 and 1, the summary.
const std::string CARD_BODY = R"( │ ■ Dravik (version 1.0) start  (9:05:07)
 │
 │   Label:         [DEMO_DISC]
 │   CD-ROM maker:  [* none *]
 │
 │   Scanning was finished:
 │     directoryes - 12
 │     files       - 345
┌┴─[ Size:     117.7M ]────────────────────────────────────────────────────
)";
// The counts cover 1 + 2 + 1 = 4 files although the demo holds five records, because the stopped
// one isn't counted as checked.
const std::string SUMMARY =
    R"(└┬─[ Check:      4.8M ]────────────────────────────────────────────────────
 │     check files - 4:
 │      .. ok       - 1, 1k
 │      .. bad      - 2, 4.8M
 │      .. not open - 1, 512b
 │
 │ ■ Dravik  version 1.0  end    (9:12:45)
 └─────────────────────────────────────────────────────────────────────────
)";
// Card mode joins head and summary with no file list between them. The two other modes put
// `FULL_LIST` or `BAD_LIST` in that place.
const std::string CARD =
    " ┌──[ CD-ROM card ]────────────────────────────────────────────────────────\n" + CARD_BODY +
    SUMMARY;
const std::string FULL_HEAD =
    " ┌─────────────────────────────────────────────────────────────────────────\n" + CARD_BODY;
const std::string BAD_HEAD =
    " ┌──[ BAD files report ]───────────────────────────────────────────────────\n" + CARD_BODY;

// The line break right after the opening bracket is part of the string: it is the blank line
// between the head and the first file. The blank line at the end parts the list from `SUMMARY`.
const std::string FULL_LIST = R"(
 +      ?:\README.TXT [#1, 1k]
(!) ──> ?:\DATA\BIG.DAT [#2, 4.7M, Read fault]
(!) ──> ?:\DATA\LOCKED.DAT [#3, 512b, Not open]
(!) ──> ?:\DATA\NEXT.DAT [#4, 68k, Drive not ready]
──────────────────────
(!)     Control under CD-ROM drive was lost. Repeat test with next file.
Stop──> ?:\DATA\LAST.DAT [#5, 2k, Not test it!]

)";
// Files keep the number of their record, so this list begins at #2. README.TXT, which is fine, and
// the stopped LAST.DAT drop out, while the notice about the lost drive stays behind the file it
// follows.
const std::string BAD_LIST = R"(
(!) ──> ?:\DATA\BIG.DAT [#2, 4.7M, Read fault]
(!) ──> ?:\DATA\LOCKED.DAT [#3, 512b, Not open]
(!) ──> ?:\DATA\NEXT.DAT [#4, 68k, Drive not ready]
──────────────────────
(!)     Control under CD-ROM drive was lost. Repeat test with next file.

)";

// Lets the expected reports be written as readable UTF-8 with plain line feeds, and turns them
// into what the log holds: one byte for each box character and CR LF line ends.
std::string log_bytes(const std::string& utf8) {
    return crlf(cp437(utf8));
}

// A fresh folder holding the demo result file.
struct Demo {
    // Must stay the first member: `dr2` and `log` are built from it, and members are initialised
    // in the order of their declaration.
    TempDir dir;
    std::string dr2 = dir.file("DISC.DR2");
    std::string log = dir.file("MY.LOG");
    Demo() { demo_result().write(dr2); }
    // Runs in the demo folder unless the caller set another one, so tests can pass bare names such
    // as DISC.DR2 and find the default log in `d.dir`.
    RunResult run(std::vector<std::string> args, RunOptions opt = {}) {
        if (opt.cwd.empty()) opt.cwd = dir.path();
        return run_program(EXE, args, opt);
    }
};

// Also pins how a key is read: /c equals /C, and /bad counts as /B, so case and the letters after
// the first don't matter.
TEST(Report, SampleReportsInEveryMode) {
    struct {
        const char* sw;
        std::string report;
    } cases[] = {
        {"/C", log_bytes(CARD)},
        {"/c", log_bytes(CARD)},
        {nullptr, log_bytes(FULL_HEAD + FULL_LIST + SUMMARY)},
        {"/B", log_bytes(BAD_HEAD + BAD_LIST + SUMMARY)},
        {"/bad", log_bytes(BAD_HEAD + BAD_LIST + SUMMARY)},
    };
    for (const auto& c : cases) {
        // A new folder for each case, because a run appends to an existing log and the comparison
        // below is with the whole file.
        Demo d;
        std::vector<std::string> args;
        // A null `sw` stands for a run without a key. It must not reach `push_back`, as a string
        // can't be built from a null pointer.
        if (c.sw) args.push_back(c.sw);
        args.push_back(d.dr2);
        args.push_back(d.log);
        RunResult r = d.run(args);
        EXPECT_EQ(r.exit_code, 0) << (c.sw ? c.sw : "full");
        EXPECT_EQ(read_file(d.log), c.report) << (c.sw ? c.sw : "full");
    }
}

// A missing log name and an empty one both lead to Dravik.log in the working folder. The second
// run adds its report behind the first and leaves that one unchanged.
TEST(Report, DefaultLogNameAndTwoRunsAppend) {
    Demo d;
    EXPECT_EQ(d.run({"/C", "DISC.DR2"}).exit_code, 0);
    EXPECT_EQ(d.run({"/C", "DISC.DR2", ""}).exit_code, 0);
    EXPECT_EQ(read_file(d.dir.file("Dravik.log")), log_bytes(CARD) + log_bytes(CARD));
}

TEST(Console, QuietRunShowsOnlyThePlainLines) {
    Demo d;
    RunResult r = d.run({"/@", "DISC.DR2", "MY.LOG"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, PROCESSING + "|\b/\b-\b\\\b|\b" + OK_LINE);
    EXPECT_EQ(read_file(d.log), log_bytes(FULL_HEAD + FULL_LIST + SUMMARY));
}

TEST(Console, StatusLinesOfANormalRun) {
    Demo d;
    RunResult r = d.run({"/b", "DISC.DR2", "MY.LOG"});
    EXPECT_EQ(r.exit_code, 0);
    // `rfind` with position 0 tests only the start of the string, so this is a prefix check.
    ASSERT_EQ(r.out.rfind(BANNER + cp437(" ■  Free memory: "), 0), 0u) << r.out;
    // The amount of memory differs from run to run, so only its form is checked. The search starts
    // behind the banner to find the end of this very line.
    size_t k = r.out.find("k\r\n", BANNER.size());
    ASSERT_NE(k, std::string::npos);
    // 17 is the byte length of " ■  Free memory: " in code page 437: 1 + 1 + 2 for the space, the
    // square and two spaces, then 13 for the words and the space after them.
    std::string digits = r.out.substr(BANNER.size() + 17, k - BANNER.size() - 17);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    // `k + 3` steps over "k" and the line end. From there the output is compared to its last byte,
    // so an extra status line would fail here.
    EXPECT_EQ(r.out.substr(k + 3), cp437(" ■  Log mode: only bad files\r\n") + PROCESSING +
                                       "|\b/\b-\b\\\b|\b" + OK_LINE);
    // Card mode lists no files, so "ok" follows the processing line at once, with no frame of the
    // progress mark. This run appends to the same log, which the test doesn't read.
    RunResult card = d.run({"/C", "DISC.DR2", "MY.LOG"});
    EXPECT_NE(card.out.find(cp437(" ■  Log mode: CD-ROM card\r\n") + PROCESSING + OK_LINE),
              std::string::npos);
}

// X doesn't exist, yet the run ends with 0: the switch is answered before a result file is looked
// for. The folder check shows that no log is made either.
TEST(Console, VersionSwitch) {
    Demo d;
    RunResult r = d.run({"/&", "X"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              BANNER + cp437("■ Mirelo Lib Version - 0.1.0 ■\r\n\r\n■ Zemb Lib Version - 0.2 ■"
                             "\r\n■ Version 1.0.4 ■\r\n"));
    EXPECT_EQ(d.dir.entries(), std::vector<std::string>{"DISC.DR2"});
}

// Each case ends with code 1 and the usage text. `banner` is false where /@ silences the opening
// lines, and `status` is true where an argument was taken as a file name, so the run got as far as
// printing the free memory.
TEST(Console, UsageCases) {
    struct {
        std::vector<std::string> args;
        bool banner, status;
    } cases[] = {
        {{}, true, false},
        {{"/?"}, true, false},
        {{"/?x", "DISC.DR2"}, true, false},
        {{"/@"}, false, false},
        {{"MISSING.DR2"}, true, true},
        {{"/B", "/C", "DISC.DR2"}, true, true}, // a second switch is a file name
        {{"/B"}, true, true},
        {{"."}, true, true},       // a folder cannot be opened as a result file
        {{"--helpx"}, true, true}, // only the exact words are options; the rest are file names
        {{"-h"}, true, true},
        {{"/@", "--version"}, false, false},
    };
    for (const auto& c : cases) {
        Demo d;
        RunResult r = d.run(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, 1) << label;
        // Without a banner the usage text itself has to come first, which shows that /@ leaves
        // nothing in front of it.
        EXPECT_EQ(r.out.rfind(c.banner ? BANNER : USAGE, 0), 0u) << label;
        EXPECT_EQ(r.out.find(cp437("Free memory")) != std::string::npos, c.status) << label;
        EXPECT_EQ(r.out.substr(r.out.size() - USAGE.size()), USAGE) << label;
        // The exact list of the folder proves that a failed start leaves no empty log behind.
        EXPECT_EQ(d.dir.entries(), std::vector<std::string>{"DISC.DR2"}) << label;
    }
}

// These words answer in another style than the keys: plain line feeds, no banner, nothing on
// standard error and exit code 0. File names after them are ignored, and no log is made.
TEST(Console, HelpAndVersionWords) {
    const std::string help_head = "Usage: draviklog [KEY] RESULT-FILE [LOG-FILE]\n";
    struct {
        std::vector<std::string> args;
        std::string out;
        // The help text goes on after its first line, so for it only the beginning is compared.
        bool whole; // false: `out` is the start of the output
    } cases[] = {
        {{"--help"}, help_head, false},
        {{"--help", "DISC.DR2", "MY.LOG"}, help_head, false},
        {{"--version"}, "draviklog 1.0.4\n", true},
        {{"--version", "DISC.DR2"}, "draviklog 1.0.4\n", true},
    };
    for (const auto& c : cases) {
        Demo d;
        RunResult r = d.run(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        if (c.whole)
            EXPECT_EQ(r.out, c.out);
        else
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(d.dir.entries(), std::vector<std::string>{"DISC.DR2"}) << c.args[0];
    }
}

// A word counts as an option only as the exact first argument. The prefix ./ or a key in front of
// it turns the same word into a file name.
TEST(Report, AResultFileNamedLikeAnOption) {
    struct {
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {{"./--help", "MY.LOG"}, log_bytes(FULL_HEAD + FULL_LIST + SUMMARY)},
        {{"/C", "--version", "MY.LOG"}, log_bytes(CARD)}, // after a key: a file name
    };
    for (const auto& c : cases) {
        Demo d;
        // Both files hold the demo result, so a report equal to the usual one proves that the
        // named file was opened and read.
        demo_result().write(d.dir.file("--help"));
        demo_result().write(d.dir.file("--version"));
        RunResult r = d.run(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        EXPECT_EQ(read_file(d.log), c.report) << c.args[0];
    }
}

// The first four bytes decide. 02 00 00 00 is refused, and so is 01 00 01 00, so a 1 in the first
// byte isn't enough: the bytes after it count too.
TEST(Header, VersionCheckAndShortFiles) {
    struct {
        // The literals hold NUL bytes, so each string is built with its length. Without it the
        // text would end at the first NUL.
        std::string bytes;
        int exit_code;
    } cases[] = {
        {std::string("\x02\0\0\0", 4), 1},
        {std::string("\x01\0\x01\0", 4) + std::string(3000, '\0'), 1},
        {std::string("\x01\0\0", 3), 0}, // the missing bytes count as zero
        {std::string("\x01\0\0\0", 4), 0},
        {std::string("\x01\0\0\0", 4) + std::string(RESULT_HEADER_SIZE - 4, '\0'), 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.file("R.DR2"), c.bytes);
        RunResult r = run_program(EXE, {"/@", "R.DR2"}, in_dir(dir.path()));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.bytes.size();
        if (c.exit_code == 1) {
            // A refused version prints this one line even under /@, and the log must not have been
            // created.
            EXPECT_EQ(r.out, "(!) This version Scrivant too old..\r\n");
            EXPECT_FALSE(file_exists(dir.file("Dravik.log")));
        } else {
            // These files hold no records, so the progress mark never shows a frame and "ok"
            // follows directly.
            EXPECT_EQ(r.out, PROCESSING + OK_LINE);
            std::string log = read_file(dir.file("Dravik.log"));
            EXPECT_NE(log.find(crlf(cp437(" │\n │   Label:         []\n"))), std::string::npos);
            // A header of zero bytes has no creation date, and the report leaves the line out
            // instead of printing an empty one.
            EXPECT_EQ(log.find("Creation date"), std::string::npos);
            EXPECT_NE(log.find("Scanning is PART:"), std::string::npos);
            EXPECT_NE(log.find("\r\n\r\n\r\n"), std::string::npos); // an empty file list
        }
    }
}

TEST(FileList, RecordsThatShowAndThatDoNot) {
    TempDir dir;
    ResultFileWriter w;
    // Without `FR_TESTED` a record appears in neither list, and its `FR_DRIVE_LOST` brings no
    // notice.
    w.add("?:\\UNTESTED.BAD", 1, FR_BAD | FR_DRIVE_LOST);
    // `FR_NOT_OPEN` without `FR_BAD` still counts as a good file: a plain + line in the full list
    // and no line under /B. The lost drive isn't mentioned, and the bits of 0x93E0 change nothing.
    w.add("?:\\NOTOPEN.OK", 2, FR_TESTED | FR_NOT_OPEN | FR_DRIVE_LOST | 0x93E0);
    // Stopped wins over bad: the line starts with Stop, not with (!). As the bad bit is set, /B
    // shows it too, followed by the drive notice.
    w.add("?:\\STOP.BAD", 3, FR_TESTED | FR_STOPPED | FR_BAD | FR_DRIVE_LOST);
    // The low bits carry the error number, here 15, which the report turns into "Invalid disk
    // change".
    w.add("?:\\CODE15", 4, FR_TESTED | FR_BAD | 15);
    w.write(dir.file("R.DR2"));
    // The first element names its type because the loop deduces the element type from it. The
    // second, a bare braced list, is then converted to the same type.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"R.DR2", "full.log"}, {"/B", "R.DR2", "bad.log"}}) {
        RunResult r = run_program(EXE, args, in_dir(dir.path()));
        EXPECT_EQ(r.exit_code, 0);
        // Three frames for four records, in both modes: the mark turns for each tested record,
        // listed or not, and skips UNTESTED.BAD.
        EXPECT_NE(r.out.find(PROCESSING + "|\b/\b-\b" + OK_LINE), std::string::npos) << args[0];
    }
    // The expected piece runs from the end of the head to the start of the summary, so an extra
    // file line anywhere in the list would break the match.
    std::string full = read_file(dir.file("full.log"));
    EXPECT_NE(full.find(log_bytes(R"(─────

 +      ?:\NOTOPEN.OK [#2, 2b]
Stop──> ?:\STOP.BAD [#3, 3b, Not test it!]
──────────────────────
(!)     Control under CD-ROM drive was lost. Repeat test with next file.
(!) ──> ?:\CODE15 [#4, 4b, Invalid disk change]

└┬─)")),
              std::string::npos)
        << full;
    std::string bad = read_file(dir.file("bad.log"));
    // NOTOPEN.OK is gone, but the others keep the numbers #3 and #4 from the result file.
    std::string list = log_bytes(R"(─────

Stop──> ?:\STOP.BAD [#3, 3b, Not test it!]
──────────────────────
(!)     Control under CD-ROM drive was lost. Repeat test with next file.
(!) ──> ?:\CODE15 [#4, 4b, Invalid disk change]

└┬─)");
    EXPECT_NE(bad.find(list), std::string::npos) << bad;
}

// A test killed during its second file: the tester marked that file stopped before it read it
// and never came to set a run bit. The report shows where it stopped in every mode that lists
// files, and --json says that the run did not end.
TEST(FileList, ATestThatDidNotEndShowsWhereItStopped) {
    TempDir dir;
    ResultFileWriter w;
    w.add("?:\\A.DAT", 10, FR_TESTED);
    w.add("?:\\B.DAT", 20, FR_TESTED | FR_BAD | FR_STOPPED);
    // Flags of 0 stand for files the test never reached.
    for (int i = 0; i < 3; ++i) w.add("?:\\C" + std::to_string(i) + ".DAT", 30, 0);
    std::vector<ExtFile> files(5);
    for (size_t i = 0; i < files.size(); ++i)
        files[i].size = uint64_t(std::max(w.records[i].size, 0));
    // `ExtTotals{}` leaves the run bits unset, as a killed test would. The sizes repeat those of
    // the records, so the two sources agree.
    write_file(dir.file("R.DR2"), w.bytes() + extension_bytes(w, ExtTotals{}, files));
    for (const char* key : {"", "/B"}) {
        std::vector<std::string> args{"R.DR2", "R.LOG"};
        // The key has to come before the file names. The empty string stands for full mode and
        // adds no argument.
        if (*key) args.insert(args.begin(), key);
        // Runs append, so without this the second search could be met by the line that the first
        // run left in the log.
        std::remove(dir.file("R.LOG").c_str());
        ASSERT_EQ(run_program(EXE, args, in_dir(dir.path())).exit_code, 0) << key;
        EXPECT_NE(read_file(dir.file("R.LOG"))
                      .find(log_bytes("Stop──> ?:\\B.DAT [#2, 20b, Not test it!]")),
                  std::string::npos)
            << key;
    }
    RunResult json = run_program(EXE, {"--json", "R.DR2"}, in_dir(dir.path()));
    EXPECT_NE(json.out.find("\"run_ended\": \"did_not_end\""), std::string::npos) << json.out;
    // The record has both the bad and the stopped bit, and the outcome is "stopped", the same
    // precedence as in the log. No first sector was set in the file block, so the value is null.
    EXPECT_NE(json.out.find("\"name\": \"B.DAT\", \"size\": 20, \"first_sector\": null, "
                            "\"outcome\": \"stopped\""),
              std::string::npos)
        << json.out;
}

// The 80 letters fill the path field and leave no room for a NUL, so reading must end at the
// field's width. The log prints ? in place of the first byte, hence 79 letters after it.
TEST(FileList, PathWithoutTerminatorShowsItsEightyBytesOnly) {
    TempDir dir;
    ResultFileWriter w;
    w.add(std::string(80, 'P'), 1024, FR_TESTED);
    w.write(dir.file("R.DR2"));
    ASSERT_EQ(run_program(EXE, {"/@", "R.DR2"}, in_dir(dir.path())).exit_code, 0);
    std::string log = read_file(dir.file("Dravik.log"));
    EXPECT_NE(log.find("\r\n +      ?" + std::string(79, 'P') + " [#1, 1k]\r\n"),
              std::string::npos);
}

// A log that can't be opened and one that can't be written give different words. /dev/full opens
// normally and then refuses each write as if the disk were full.
TEST(LogFailures, ReportedWithExitCodeOne) {
    Demo d;
    std::string long_name(150, 'L');
    mkdir(d.dir.file("FOLDER.LOG").c_str(), 0755);
    struct {
        std::string log;
        const char* verb;
    } cases[] = {
        {"/dev/full", "write"},
        {"FOLDER.LOG", "open"},
        {"NO/SUCH/FOLDER/X.LOG", "open"},
    };
    for (const auto& c : cases) {
        RunResult r = d.run({"/@", "DISC.DR2", c.log});
        EXPECT_EQ(r.exit_code, 1) << c.log;
        // The carriage return puts the message over the progress mark. The line ends at the colon,
        // so the system's reason behind it is not pinned.
        std::string line = std::string("\r(!) Cannot ") + c.verb + " log file " + c.log + ": ";
        EXPECT_NE(r.out.find(line), std::string::npos) << c.log << ": " << r.out;
        EXPECT_EQ(r.out.find(".. ok"), std::string::npos) << c.log;
    }
    // A name of 150 characters is no failure: it must reach the file system uncut, or the read
    // below would find no such file.
    RunResult r = d.run({"/C", "DISC.DR2", long_name});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(d.dir.file(long_name)), log_bytes(CARD));
}

// Bytes written into a FIFO that its reader has not taken yet.
int unread_bytes(int fd) {
    int n = -1;
    // A failed `ioctl` gives -1, never 0, so an error can't be taken for "everything was read".
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
RunOptions signal_when(int sig, std::function<bool(int)> ready) {
    RunOptions o;
    o.signal = sig;
    o.signal_when = std::move(ready);
    return o;
}

TEST(Cancel, WhileWaitingForTheLogLock) {
    for (int sig : {SIGINT, SIGTERM}) {
        Demo d;
        // O_CREAT makes the log empty before the run starts. Finding it still empty afterwards
        // proves that nothing was written without the lock.
        int fd = open(d.log.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        RunResult r = d.run({"/@", "DISC.DR2", "MY.LOG"}, signal_when(sig, waits_for_a_lock));
        // Gives the lock back only after the run has ended. Closed earlier, it would let the run
        // go on and finish its report.
        close(fd);
        // 128 plus the signal number, the shell's usual code for an end by a signal: 130 for
        // SIGINT and 143 for SIGTERM.
        EXPECT_EQ(r.exit_code, 128 + sig);
        EXPECT_EQ(read_file(d.log), "");
        EXPECT_EQ(r.out.find(".. ok"), std::string::npos);
    }
}

// A FIFO as the result file whose writer has gone (or never came): the run waits for it until a
// cancel key ends the wait. A FIFO as the log without a reader is no wait at all.
TEST(Cancel, AFifoWithoutWriterEndsOnACancel) {
    for (int sig : {SIGINT, SIGTERM}) {
        Demo d;
        std::string fifo = d.dir.file("GONE.DR2");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        RunResult r = d.run({"/@", "GONE.DR2", "MY.LOG"}, signal_when(sig, catches_cancel_keys));
        EXPECT_EQ(r.exit_code, 128 + sig);
        // The processing line is absent, as the run never got past waiting for its result file.
        // The log isn't created for the same reason.
        EXPECT_EQ(r.out, "\r      .. cancelled\r\n");
        EXPECT_FALSE(file_exists(d.log));
        // The views end as cancelled too, with no read error and nothing written.
        const std::vector<std::string> views[] = {{"--json", "GONE.DR2"},
                                                  {"--sha256sum", "GONE.DR2"},
                                                  {"--map", "GONE.DR2", "GONE.SVG"},
                                                  {"--compare", "GONE.DR2", "DISC.DR2"}};
        for (const std::vector<std::string>& view : views) {
            SCOPED_TRACE(view[0] + " " + std::to_string(sig));
            RunResult v = d.run(view, signal_when(sig, catches_cancel_keys));
            EXPECT_EQ(v.exit_code, 128 + sig);
            EXPECT_EQ(v.out + v.err, "");
            EXPECT_FALSE(file_exists(d.dir.file("GONE.SVG")));
        }
    }
    Demo d;
    ASSERT_EQ(mkfifo(d.dir.file("LOG.FIFO").c_str(), 0644), 0);
    RunResult r = d.run({"/@", "DISC.DR2", "LOG.FIFO"});
    EXPECT_EQ(r.exit_code, 1);
    // This is the system's text for ENXIO, which opening a FIFO for writing gives when the open
    // doesn't wait and there is no reader.
    EXPECT_NE(r.out.find("Cannot open log file LOG.FIFO: No such device or address"),
              std::string::npos)
        << r.out;
}

// A result file that is a FIFO gives its header and three records, then stands still: the cancel
// key comes once the run has taken every byte given, inside the record loop. The report is
// finished all the same.
TEST(Cancel, InsideTheRecordLoopFinishesTheReport) {
    Demo d;
    std::string fifo = d.dir.file("SLOW.DR2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opened for reading and writing: never waits, and the FIFO keeps a writer all along.
    int fd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string bytes = demo_result().bytes();
    size_t upto = RESULT_HEADER_SIZE + 3 * RECORD_SIZE;
    // Written before the run starts, so the bytes must fit into the pipe's buffer: nobody is there
    // to take them, and a larger piece would block the test here.
    ASSERT_EQ(write(fd, bytes.data(), upto), ssize_t(upto));
    RunResult r = d.run({"/@", "SLOW.DR2", "MY.LOG"},
                        signal_when(SIGINT, [&](int) { return unread_bytes(fd) == 0; }));
    close(fd);
    EXPECT_EQ(r.exit_code, 130);
    // Three frames for the three records given, then the cancel text where "ok" would have been.
    EXPECT_EQ(r.out, PROCESSING + "|\b/\b-\b\r      .. cancelled\r\n");
    std::string list = R"(
 +      ?:\README.TXT [#1, 1k]
(!) ──> ?:\DATA\BIG.DAT [#2, 4.7M, Read fault]
(!) ──> ?:\DATA\LOCKED.DAT [#3, 512b, Not open]

)";
    // The summary still speaks of 4 checked files though only three records arrived: its figures
    // come from the header, not from counting the list.
    EXPECT_EQ(read_file(d.log), log_bytes(FULL_HEAD + list + SUMMARY));
}

TEST(Concurrency, ParallelRunsOnOneLogLeaveWholeReports) {
    TempDir dir;
    ResultFileWriter w = demo_result();
    // Every seventh record is marked bad with error number 4, so the log mixes plain lines and
    // fault lines.
    for (int i = 0; i < 6000; ++i)
        w.add("?:\\DIR" + std::to_string(i % 50) + "\\FILE" + std::to_string(i) + ".DAT", i * 37,
              FR_TESTED | ((i % 7 == 0) ? FR_BAD | 4 : 0));
    w.write(dir.file("BIG.DR2"));
    // A run on its own gives the reference. Dates and times come from the result file and not from
    // the clock, so each later run must produce the same bytes.
    ASSERT_EQ(run_program(EXE, {"/@", "BIG.DR2", "ONE.LOG"}, in_dir(dir.path())).exit_code, 0);
    std::string one = read_file(dir.file("ONE.LOG"));
    ASSERT_GT(one.size(), 200000u); // several blocks of writes each

    constexpr int RUNS = 8;
    std::vector<std::thread> runs;
    // Each thread writes only its own element, so no lock is needed. The -1 would show a thread
    // that never stored a result.
    std::vector<int> codes(RUNS, -1);
    for (int i = 0; i < RUNS; ++i)
        runs.emplace_back([&, i] {
            codes[i] = run_program(EXE, {"/@", "BIG.DR2", "ALL.LOG"}, in_dir(dir.path())).exit_code;
        });
    for (auto& t : runs) t.join();
    for (int code : codes) EXPECT_EQ(code, 0);
    std::string all = read_file(dir.file("ALL.LOG"));
    // Checked first and fatally, as the loop below cuts the log at multiples of `one.size()`. An
    // equal slice at each of them means no report was split by another.
    ASSERT_EQ(all.size(), one.size() * RUNS);
    for (int i = 0; i < RUNS; ++i) EXPECT_EQ(all.compare(i * one.size(), one.size(), one), 0) << i;
}

TEST(Locales, CreationDateInTheUsersFormat) {
    struct {
        const char* locale;
        const char* date;
    } cases[] = {
        {"C", "03-12-1999 14:30:25,12"},
        {"en_US.UTF-8", "12/03/1999 14:30:25.12"},
        {"de_DE.UTF-8", "03.12.1999 14:30:25,12"},
        {"sv_SE.UTF-8", "1999-12-03 14:30:25,12"},
    };
    for (const auto& c : cases) {
        Demo d;
        ResultFileWriter w = demo_result();
        // Sixteen digits without separators: 1999 12 03 for the date, 14 30 25 for the time and 12
        // for the hundredths.
        w.set_pvd_text(PVD_CREATION_DATE, 16, "1999120314302512");
        w.write(d.dr2);
        RunResult r = d.run({"/C", "DISC.DR2", "MY.LOG"}, with_locale(c.locale));
        ASSERT_EQ(r.exit_code, 0);
        std::string log = read_file(d.log);
        std::string line = cp437(" │   Creation date: ") + c.date + "\r\n";
        // The program falls back to the C form when it can't load a locale, so that form under
        // another locale name means a missing locale and not a wrong date. The C case itself is
        // never skipped.
        if (log.find(line) == std::string::npos && std::string(c.locale) != "C" &&
            log.find("03-12-1999 14:30:25,12") != std::string::npos)
            GTEST_SKIP() << c.locale << " is not installed";
        // The maker line is part of the search, which pins the place of the date line as well as
        // its text.
        EXPECT_NE(log.find(cp437(" │   CD-ROM maker:  [* none *]\r\n") + line), std::string::npos)
            << c.locale;
    }
}

TEST(Console, AClosedPipeOnStandardOutputDoesNotCutTheReport) {
    Demo d;
    // The reader of the pipe is gone before the run writes its first byte.
    std::string script = "{ sleep 0.3; '" + EXE + "' DISC.DR2 MY.LOG; echo $? > rc; } | true";
    RunResult r = run_program("/bin/sh", {"-c", script}, in_dir(d.dir.path()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(d.dir.file("rc")), "0\n");
    EXPECT_EQ(read_file(d.log), log_bytes(FULL_HEAD + FULL_LIST + SUMMARY));
}

TEST(Console, TerminalShowsCodePage437AsUnicodeUnderUtf8) {
    Demo d;
    RunOptions utf8 = in_dir(d.dir.path());
    utf8.env["LC_ALL"] = "C.UTF-8";
    RunResult r = run_on_terminal(EXE, {"/C", "DISC.DR2", "MY.LOG"}, utf8);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Dravik  version 1.0  \u25A0\u25A0\u25A0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" \u25A0  Log proccessing (any key - cancel)..\r\n \r      .. ok\r\n"),
              std::string::npos);
    // FE is the code page 437 byte of the square. It must not reach a UTF-8 terminal, where it is
    // never valid.
    EXPECT_EQ(r.out.find('\xFE'), std::string::npos);
    EXPECT_EQ(read_file(d.log), log_bytes(CARD)); // the log keeps its bytes

    // This second run appends to the same log, so the check of the log has to stay above it. In
    // the C locale the terminal gets the raw bytes.
    RunOptions c = in_dir(d.dir.path());
    c.env["LC_ALL"] = "C";
    RunResult raw = run_on_terminal(EXE, {"/C", "DISC.DR2", "MY.LOG"}, c);
    EXPECT_NE(raw.out.find(PROCESSING + OK_LINE), std::string::npos);
}

} // namespace

// The demo result file with a whole extension: sizes past 2 GiB and the start's date.
namespace {

// These totals are not the sums of `demo_files()`, so the figures in `WIDE_REPORT` can come only
// from the totals block. 4,700,100,000 bytes are 4482 MiB and 373 KiB, shown as 4482.3M. The bad
// size is 4700 MiB and 511 KiB, shown as 4700.5M: the digit after the point is the hundreds of
// KiB.
ExtTotals demo_totals() {
    ExtTotals t;
    t.total_size = 4'700'100'000ull;
    t.check_size = 4'929'355'776ull;
    t.ok_size = 1024;
    t.bad_size = 4'928'830'464ull + 512;
    t.not_open_size = 512;
    t.start = 1'798'099'507; // 2026-12-24 8:05:07 UTC
    t.end = t.start + 458;
    // In minutes: 8:05:07 UTC becomes 9:05:07, the start time in the report. The 458 seconds added
    // to the end are 7:38, which gives 9:12:45.
    t.utc_offset = 60;
    t.run_bits = EXT_RUN_TO_END;
    return t;
}

std::vector<ExtFile> demo_files() {
    std::vector<ExtFile> files(5);
    // One size per demo record, in the same order. The `ull` is needed because 4700 * 1048576
    // doesn't fit into a 32-bit `int`.
    const uint64_t sizes[5] = {1024, 4700ull * 1048576, 512, 69632, 2048};
    for (size_t i = 0; i < 5; ++i) files[i].size = sizes[i];
    return files;
}

const std::string WIDE_REPORT =
    R"( ┌─────────────────────────────────────────────────────────────────────────
 │ ■ Dravik (version 1.0) start  (24-12-2026 9:05:07)
 │
 │   Label:         [DEMO_DISC]
 │   CD-ROM maker:  [* none *]
 │
 │   Scanning was finished:
 │     directoryes - 12
 │     files       - 345
┌┴─[ Size:    4482.3M ]────────────────────────────────────────────────────

 +      ?:\README.TXT [#1, 1k]
(!) ──> ?:\DATA\BIG.DAT [#2, 4700M, Read fault]
(!) ──> ?:\DATA\LOCKED.DAT [#3, 512b, Not open]
(!) ──> ?:\DATA\NEXT.DAT [#4, 68k, Drive not ready]
──────────────────────
(!)     Control under CD-ROM drive was lost. Repeat test with next file.
Stop──> ?:\DATA\LAST.DAT [#5, 2k, Not test it!]

└┬─[ Check:     4701M ]────────────────────────────────────────────────────
 │     check files - 4:
 │      .. ok       - 1, 1k
 │      .. bad      - 2, 4700.5M
 │      .. not open - 1, 512b
 │
 │ ■ Dravik  version 1.0  end    (9:12:45)
 └─────────────────────────────────────────────────────────────────────────
)";

} // namespace

TEST(Extension, SizesAndTheStartsDateComeFromAWholeExtension) {
    Demo d;
    ResultFileWriter w = demo_result();
    // The extension simply follows the last record, and the part before it stays byte for byte the
    // plain result file.
    write_file(d.dr2, w.bytes() + extension_bytes(w, demo_totals(), demo_files()));
    RunOptions far_away;
    far_away.env["TZ"] = "Pacific/Kiritimati"; // the report's place plays no part
    RunResult r = d.run({"/@", "DISC.DR2", "MY.LOG"}, far_away);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(d.log), log_bytes(WIDE_REPORT));
}

TEST(Extension, OneThatIsNotWholeLeavesThePlainReport) {
    ResultFileWriter w = demo_result();
    std::string whole = extension_bytes(w, demo_totals(), demo_files());
    std::string plain = w.bytes();
    std::string wrong_count = whole, wrong_number = whole, wrong_kind = whole;
    // Byte 0 of `whole` starts the totals block, and the file blocks follow it. The next line
    // therefore changes the block of record 2, and the last one the kind of the totals block.
    wrong_count[EXT_FILE_BLOCKS] = 4;
    wrong_number[2 * EXT_BLOCK_SIZE + EXT_FILE_NUMBER] = 9;
    wrong_kind[EXT_KIND_AT] = 2;
    const std::string cases[] = {
        plain + whole.substr(0, whole.size() - 1),           // the last file block cut short
        plain + wrong_count,                                 // a count that is not the records'
        plain + wrong_number,                                // a file block for another record
        plain + wrong_kind,                                  // no totals block first
        plain + std::string(RECORD_SIZE, '\0') + whole,      // after a block that ends the records
        plain.substr(0, plain.size() - RECORD_SIZE) + whole, // one record fewer than blocks
    };
    // The expected text comes from a run on the plain file, so this test holds only that a damaged
    // extension changes nothing, whatever the plain report looks like.
    Demo ref;
    ASSERT_EQ(ref.run({"/@", "DISC.DR2", "MY.LOG"}).exit_code, 0);
    std::string want = read_file(ref.log);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Demo d;
        write_file(d.dr2, cases[i]);
        ASSERT_EQ(d.run({"/@", "DISC.DR2", "MY.LOG"}).exit_code, 0) << i;
        // Dropping a record changes the report itself, so for this case only the exit code is
        // checked.
        if (i == std::size(cases) - 1) continue; // a file of four records: its own report
        EXPECT_EQ(read_file(d.log), want) << i;
    }
}

// The time is printed from the header, and the date is worked out from `start` plus the offset.
// First case: 23:30 UTC plus 60 minutes is 0:30 on the 24th. Second: 4:30 UTC on 1 January less
// 300 minutes is 23:30 on 31 December. Where no sensible date comes out, only the time is shown.
TEST(Extension, TheDateIsTheLocalDateByTheStoredOffset) {
    struct {
        int64_t start;
        int16_t offset;
        uint8_t hour, minute;
        const char* locale;
        const char* line;
    } cases[] = {
        {1'798'068'600, 60, 0, 30, "C", "(24-12-2026 0:30:00)"}, // 23:30 UTC the day before
        {1'798'777'800, -300, 23, 30, "C", "(31-12-2026 23:30:00)"},
        // 0:01 by the start's seconds, but the time beside the date is 23:59 of the day before
        {1'798'066'860, 60, 23, 59, "C", "(23-12-2026 23:59:00)"},
        {1'798'099'507, 60, 9, 5, "de_DE.UTF-8", "(24.12.2026 9:05:00)"},
        {1'798'099'507, 60, 9, 5, "en_US.UTF-8", "(12/24/2026 9:05:00)"},
        {0, 60, 9, 5, "C", "(9:05:00)"},               // no start stored
        {1'798'099'507, 1440, 9, 5, "C", "(9:05:00)"}, // not an offset of a place
        {INT64_MAX, 0, 9, 5, "C", "(9:05:00)"},        // past the year 9999
    };
    for (const auto& c : cases) {
        Demo d;
        ResultFileWriter w = demo_result();
        // The seconds are 0 while `start` ends in :07, so 9:05:00 in the expected lines shows that
        // the clock time isn't taken from `start`.
        w.set_time(HDR_START_TIME, c.hour, c.minute, 0);
        ExtTotals t = demo_totals();
        t.start = c.start;
        t.utc_offset = c.offset;
        write_file(d.dr2, w.bytes() + extension_bytes(w, t, demo_files()));
        RunResult r = d.run({"/C", "DISC.DR2", "MY.LOG"}, with_locale(c.locale));
        ASSERT_EQ(r.exit_code, 0);
        std::string log = read_file(d.log);
        std::string want = cp437(" │ ■ Dravik (version 1.0) start  ") + c.line + "\r\n";
        // A date in the C form under another locale means that the locale is missing, as in
        // CreationDateInTheUsersFormat.
        if (log.find(want) == std::string::npos && std::string(c.locale) != "C" &&
            log.find("(24-12-2026 ") != std::string::npos)
            GTEST_SKIP() << c.locale << " is not installed";
        EXPECT_NE(log.find(want), std::string::npos) << c.line << "\n" << log;
    }
}

TEST(Extension, ReadAcrossManyRecords) {
    Demo d;
    ResultFileWriter w;
    for (int i = 0; i < 1500; ++i) w.add("?:\\F" + std::to_string(i + 1), 1, FR_TESTED);
    std::vector<ExtFile> files(w.records.size());
    // Index 1000 is record #1001. 5 GiB is shown as 5120M, and no 32-bit size could hold it.
    files[1000].size = 5ull << 30;
    // The record itself says 1 byte, so "2b" in the log proves that the size of the last file
    // block was used.
    files[1499].size = 2;
    // The 95 extra bytes are one short of a block of 96, so they must be passed over without
    // spoiling the extension.
    write_file(d.dr2, w.bytes() + extension_bytes(w, ExtTotals{}, files) + std::string(95, 'x'));
    ASSERT_EQ(d.run({"/@", "DISC.DR2", "MY.LOG"}).exit_code, 0);
    std::string log = read_file(d.log);
    EXPECT_NE(log.find(" +      ?:\\F1001 [#1001, 5120M]\r\n"), std::string::npos);
    EXPECT_NE(log.find(" +      ?:\\F1500 [#1500, 2b]\r\n"), std::string::npos);
}
