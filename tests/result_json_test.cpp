// draviklog --json: the document that jq reads, with the extension's fields where it is whole.
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds result files in a temporary folder, runs the draviklog program on them as a separate
// process and asks jq whether the JSON it wrote holds the expected values. The tests that read a
// document share one helper: export_file has to run first, because expect_true queries the
// out.json that this run leaves behind. Synthetic documents start from demo_result, with an
// extension or extra records added. The failure test needs no jq and looks at exit codes and
// messages. Where the tester program is available too, a real folder goes through tester, JSON
// export and plain report, and the three are compared.
const std::string EXE = DRAVIKLOG_EXE;

struct JsonRun {
    TempDir dir;
    // Empty when jq is not found; the tests check this first and skip.
    std::string jq = find_on_path("jq");
    RunResult run;

    // Each call replaces R.DR2, out.json and run, so one JsonRun can serve several documents in
    // turn.
    void export_file(const std::string& bytes) {
        write_file(dir.file("R.DR2"), bytes);
        RunOptions o;
        // The program is started inside the folder so that it gets the bare name R.DR2, which the
        // "file" key and the messages are expected to repeat.
        o.cwd = dir.path();
        o.stdout_path = dir.file("out.json");
        run = run_program(EXE, {"--json", "R.DR2"}, o);
    }
    // Every filter must give true; the answer names the ones that do not.
    void expect_true(const std::vector<std::string>& filters) {
        for (const std::string& f : filters) {
            // The output is compared with the exact text "true", so a filter that gives null, a
            // number or several values fails as well as one that gives false.
            RunResult r = run_program(jq, {"-e", f, dir.file("out.json")});
            EXPECT_EQ(r.out, "true\n") << f << "\n" << r.err << read_file(dir.file("out.json"));
        }
    }
};

TEST(ResultJson, AWholeExtensionGivesDatesTrueSizesDigestsAndNames) {
    JsonRun j;
    if (j.jq.empty()) GTEST_SKIP() << "jq is not installed";
    ResultFileWriter w = demo_result();
    ExtTotals t;
    // Needs more than 32 bits, and differs from the 123456789 that the same demo result shows
    // without an extension, so the test tells which total was used.
    t.total_size = 4'700'100'000ull;
    t.start = 1'798'099'507; // 2026-12-24 8:05:07 UTC
    // 458 seconds are 7 minutes 38 seconds: 09:05:07 local time becomes 09:12:45.
    t.end = t.start + 458;
    // In minutes: 60 moves 8:05:07 UTC to 09:05:07 and is written as +01:00.
    t.utc_offset = 60;
    t.run_bits = EXT_RUN_TO_END;
    t.file_system = EXT_FS_UDF;
    // The hexadecimal digits are read as they stand, so 0x0250 comes out as "2.50".
    t.udf_revision = 0x0250;
    // One entry for each of the five demo records, in the same order. The last three keep their
    // defaults, which must show as null or "none" and not as made-up values.
    std::vector<ExtFile> files(5);
    files[0].size = 1024;
    files[0].first_sector = 40;
    files[0].has_digest = true;
    // Every byte the same gives a digest that jq can build itself: "ab" 32 times, 64 characters.
    files[0].sha256.fill(0xAB);
    files[0].list_state = EXT_LIST_MATCHED;
    files[0].bytes_read = 1024;
    files[0].milliseconds = 12;
    // Beyond 32 bits, so it can come from the extension but not from a 32-bit record size.
    files[1].size = 4'928'307'200ull;
    files[1].bytes_read = 1048576;
    files[1].fail_sector = 5012;
    files[1].error = 5;
    files[1].medium_bytes = 1'000'000'000; // compressed
    std::string name = "\xE6\x97\xA5\xE6\x9C\xAC/read me.txt";
    // Only record 1 gets a name block. Its "name" is the UTF-8 text while "path" stays as stored;
    // record 2 has to derive DATA/BIG.DAT from its stored path.
    j.export_file(w.bytes() + extension_bytes(w, t, files, {{1, name}}));
    EXPECT_EQ(j.run.exit_code, 0);
    EXPECT_EQ(j.run.err, "");
    // keys_unsorted keeps the document's own order, so the first two filters fix the order of the
    // keys as well as their presence.
    j.expect_true({
        R"(keys_unsorted == ["format", "version", "file", "extension", "start", "end",
            "scan_finished", "test_finished", "stopped_by_signal", "stopped_at_lost_drive",
            "run_ended", "disc", "counts", "records", "list_findings", "ranges", "source"])",
        R"(.records[0] | keys_unsorted == ["number", "path", "name", "size", "first_sector",
            "outcome", "reason", "reason_code", "drive_lost", "sha256", "checksum_list",
            "bytes_read", "failed_sector", "errno", "milliseconds", "differs_at",
            "medium_bytes"])",
        R"(.format == "dravik-result" and .version == 1 and .file == "R.DR2" and .extension)",
        R"(.start == "2026-12-24T09:05:07+01:00" and .end == "2026-12-24T09:12:45+01:00")",
        R"(.scan_finished and .test_finished and .stopped_by_signal == false)",
        R"(.run_ended == "to_its_end")",
        R"(.list_findings == [])",
        R"(.disc == {"label": "DEMO_DISC", "maker": "", "created": null, "file_system": "udf",
            "udf_revision": "2.50"})",
        R"(.counts | .total_size == 4700100000 and .files == 345 and .directories == 12
            and .failed_files == 2 and .checked_size == 0)",
        R"([.records[].outcome] == ["passed", "failed", "not-open", "failed", "stopped"])",
        R"(.records[0] | .name == ")" + name + R"(" and .path == "?:\\README.TXT")",
        R"(.records[0] | .sha256 == ("ab" * 32) and .checksum_list == "matched"
            and .first_sector == 40 and .milliseconds == 12 and .failed_sector == null
            and .medium_bytes == null)",
        R"(.records[1] | .size == 4928307200 and .name == "DATA/BIG.DAT"
            and .reason == "Read fault" and .reason_code == 11 and .bytes_read == 1048576
            and .failed_sector == 5012 and .errno == 5 and .sha256 == null
            and .medium_bytes == 1000000000)",
        R"(.records[2] | .reason == "Not open" and .reason_code == null and .size == 0)",
        R"(.records[3].drive_lost and .records[3].reason == "Drive not ready")",
        R"(.records[4] | .reason == null and .checksum_list == "none" and .errno == null)",
    });
}

TEST(ResultJson, WithoutExtensionTheRecordsAsStoredAndNullsSaidOnce) {
    JsonRun j;
    if (j.jq.empty()) GTEST_SKIP() << "jq is not installed";
    ResultFileWriter w = demo_result();
    // Byte 0x90 is É in code page 437, and the quotation marks have to be escaped in the JSON.
    w.set_pvd_text(PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE, "CAF\x90 \"Q\"");
    // Year, month, day, hour, minute, second and hundredths as digits; the final 12 is hundredths
    // and does not appear in the output.
    w.set_pvd_text(PVD_CREATION_DATE, 16, "1999120314302512");
    // The byte after the 16 digits is a signed offset in quarter hours: -20 times 15 minutes is
    // -300 minutes, written as -05:00.
    w.header.bytes[HDR_VOLUME_DESCRIPTOR + PVD_CREATION_DATE + 16] = uint8_t(-20);
    // A quotation mark, a control character, a backslash and two bytes above 0x7F in one path. In
    // "name" the stored backslash becomes a slash, in "path" it stays. The negative size is passed
    // on unchanged.
    w.add("?:\\Q\"\x01\\\x82\xFF", -5, FR_TESTED);
    // Three characters of prefix and 77 X make exactly 80, so the reader has to stop at the
    // field's end. Flags of 0 make the outcome "untested".
    w.add("?:\\" + std::string(77, 'X'), 7, 0); // no terminator in its 80 bytes
    j.export_file(w.bytes());
    EXPECT_EQ(j.run.exit_code, 0);
    // A missing extension is a remark on standard error and not a failure: the exit code stays 0.
    EXPECT_EQ(j.run.err, "draviklog: R.DR2 has no extension (an older tester, or a test cut "
                         "short): no digests, no dates\n");
    // Without the extension the times carry no date or offset, and "run_ended" is absent
    // altogether where other unknown values are null. The two added records follow the five of the
    // demo, at indexes 5 and 6.
    j.expect_true({
        R"(.extension == false and .start == "09:05:07" and .end == "09:12:45")",
        R"(.test_finished == null and .stopped_at_lost_drive == null and has("run_ended") == false)",
        R"(.list_findings == null)",
        R"(.disc == {"label": "CAFÉ \"Q\"", "maker": "", "created": "1999-12-03T14:30:25-05:00",
            "file_system": null, "udf_revision": null})",
        R"(.counts.total_size == 123456789 and (.records | length) == 7)",
        R"(.records[0] | .size == 1024 and .sha256 == null and .first_sector == null
            and .bytes_read == null and .milliseconds == null and .checksum_list == null)",
        R"(.records[5] | .path == "?:\\Q\"\u0001\\é\u00a0" and .name == "Q\"\u0001/é\u00a0"
            and .size == -5)",
        R"(.records[6] | .outcome == "untested" and (.path | length) == 80)",
    });
}

TEST(ResultJson, HowTheRunEndedIsOneKey) {
    JsonRun j;
    if (j.jq.empty()) GTEST_SKIP() << "jq is not installed";
    const struct {
        uint16_t bits;
        const char* word;
    } cases[] = {
        {EXT_RUN_TO_END, "to_its_end"},
        {EXT_RUN_SIGNAL, "signal"},
        {EXT_RUN_LOST_DRIVE, "lost_drive"},
        {0, "did_not_end"}, // the tester was killed: no bit was ever written
    };
    // The records stay the same for all cases; only the run bits in the appended totals change.
    ResultFileWriter w = demo_result();
    for (const auto& c : cases) {
        ExtTotals t;
        t.run_bits = c.bits;
        j.export_file(w.bytes() + extension_bytes(w, t));
        EXPECT_EQ(j.run.exit_code, 0);
        j.expect_true({std::string(".run_ended == \"") + c.word + "\""});
    }
}

TEST(ResultJson, FailuresGiveOneLineAndExitCodeOne) {
    TempDir dir;
    // The length is given because the literal contains NUL bytes, at which a plain conversion
    // would stop. The four bytes are the little-endian number 2, a version the program refuses.
    write_file(dir.file("V2.DR2"), std::string("\x02\0\0\0", 4));
    demo_result().write(dir.file("OK.DR2"));
    const struct {
        std::vector<std::string> args;
        std::string stdout_path;
        const char* err;
    } cases[] = {
        {{"--json", "MISSING.DR2"}, "", "draviklog: MISSING.DR2: No such file or directory\n"},
        {{"--json", "V2.DR2"}, "", "draviklog: V2.DR2: not a result file of version 1\n"},
        {{"--json"}, "", "draviklog: --json takes one result file: draviklog --json RESULT-FILE\n"},
        {{"--json", "OK.DR2"}, "/dev/full", nullptr},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.cwd = dir.path();
        // Writing to /dev/full fails with a full-device error, which shows that a failed write
        // reaches the exit code.
        o.stdout_path = c.stdout_path;
        RunResult r = run_program(EXE, c.args, o);
        EXPECT_EQ(r.exit_code, 1) << c.args.back();
        EXPECT_EQ(r.out, "");
        // A null err marks the case whose message ends in the system's own error text, so just its
        // beginning is looked for.
        if (c.err)
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_NE(r.err.find("draviklog: cannot write to standard output: "), std::string::npos)
                << r.err;
    }
}

} // namespace

#ifdef DRAVIK_EXE
// A folder tested by the tester: the document agrees with the files and with the report.
TEST(ResultJson, ATestsDocumentAgreesWithTheFilesAndTheReport) {
    JsonRun j;
    std::string digest_tool = find_on_path("sha256sum");
    if (j.jq.empty() || digest_tool.empty()) GTEST_SKIP() << "needs jq and sha256sum";
    std::string root = j.dir.file("disc");
    // With 90 characters in the folder name alone the path cannot fit the record's 80 bytes, so
    // the full name has to come through the extension.
    std::string long_name = std::string(90, 'N') + "/caf\xC3\xA9.txt";
    make_tree(root, {{"A.TXT", "a"}, {long_name, "", 70000}});
    ASSERT_EQ(run_program(DRAVIK_EXE, {"-q", root, j.dir.file("T.DR2")}).exit_code, 0);
    // The tester's file is copied to R.DR2, which the plain report below reads too, so both
    // outputs describe the same bytes.
    j.export_file(read_file(j.dir.file("T.DR2")));
    ASSERT_EQ(j.run.exit_code, 0) << j.run.err;
    // A digest from an independent tool. The name has no character that the tool escapes, so the
    // first 64 characters of its line are the digest.
    RunResult sum = run_program(digest_tool, {root + "/" + long_name});
    ASSERT_EQ(sum.exit_code, 0);
    RunOptions in_dir;
    in_dir.cwd = j.dir.path();
    ASSERT_EQ(run_program(EXE, {"/C", "R.DR2", "R.LOG"}, in_dir).exit_code, 0);
    std::string log = read_file(j.dir.file("R.LOG"));
    // 1 and 70000 bytes make 70001, which is 68.4 times 1024 and is shown as 68k.
    EXPECT_NE(log.find("[ Size:        68k ]"), std::string::npos) << log; // 70001 bytes
    // The start varies from run to run, so its form is matched and not its value.
    j.expect_true({
        R"(.extension and .test_finished and .scan_finished and (.start | test("^\\d{4}-\\d\\d-\\d\\dT")))",
        R"(.counts.files == 2 and .counts.total_size == 70001 and .counts.passed_files == 2)",
        R"([.records[].name] == ["A.TXT", ")" + long_name + R"("])",
        R"(.records[1] | .sha256 == ")" + sum.out.substr(0, 64) +
            R"(" and .size == 70000 and .bytes_read == 70000 and .outcome == "passed")",
    });
}
#endif
