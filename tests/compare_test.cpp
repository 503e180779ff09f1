// draviklog --compare on result files built here: every group, the notes, plain and compressed
// files, the JSON view read by jq, and the files it cannot read.
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The program under test is run as a process of its own, so exit codes and both output streams are
// checked as a user gets them.
const std::string EXE = DRAVIKLOG_EXE;

constexpr uint16_t PASSED = FR_TESTED;
// The low number is the reason code: 11 is shown as "Read fault" and comes out as `reason_code` in
// the JSON. The 2 in DRIVE_LOST is shown as "Drive not ready" in the same way.
constexpr uint16_t READ_FAULT = FR_TESTED | FR_BAD | 11;
constexpr uint16_t NOT_OPEN = FR_TESTED | FR_BAD | FR_NOT_OPEN;
constexpr uint16_t DRIVE_LOST = FR_TESTED | FR_BAD | FR_DRIVE_LOST | 2;
// FR_BAD is not set: a test that was stopped says nothing about the file, so the comparison must
// put it under "not tested", not under "went bad".
constexpr uint16_t STOPPED = FR_TESTED | FR_STOPPED;
constexpr uint16_t UNTESTED = 0;

// What a file's test read: bytes, and where and why it failed.
struct Read {
    uint64_t bytes = 0;
    // EXT_NO_SECTOR stands for a failure without a known place. The text then leaves the sector
    // out and the JSON gives null.
    uint32_t sector = EXT_NO_SECTOR;
    uint32_t error = 0;
};

// A result file with the extension (unless `extension` is false): records, their file blocks
// (a digest made of one byte, 0 for none) and name blocks.
struct Disc {
    // The writer makes the result file proper; the vectors below are kept apart and become
    // extension blocks when `bytes` is called.
    ResultFileWriter w;
    std::vector<ExtFile> blocks;
    std::vector<std::pair<int32_t, std::string>> names;
    std::vector<ExtRange> ranges; // sectors outside files
    bool extension = true;
    // Says that the test ran to its end. Set to 0, the comparison notes that this side's test did
    // not end.
    uint16_t run_bits = EXT_RUN_TO_END;

    explicit Disc(const std::string& label = "ARCHIVE_07") {
        // In ISO 9660 a primary volume descriptor starts with type 1 and the letters "CD001".
        // Without them the comparison reports that there is no volume descriptor and leaves labels
        // and dates alone.
        w.header.bytes[HDR_VOLUME_DESCRIPTOR] = 1;
        std::memcpy(w.header.bytes + HDR_VOLUME_DESCRIPTOR + 1, "CD001", 5);
        w.set_pvd_text(PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE, label);
        w.set_pvd_text(PVD_CREATION_DATE, PVD_DATE_SIZE - 1, "2019060111223300");
        // The date field is 16 digits and then one byte for the distance from UTC in quarters of
        // an hour, which is why the text above stops one byte short: 8 * 15 minutes = 2 hours.
        w.header.bytes[HDR_VOLUME_DESCRIPTOR + PVD_CREATION_DATE + 16] = 8; // UTC+02:00
    }
    // A file that passed (read whole) unless `flags` say otherwise.
    Disc& add(const std::string& path, uint64_t size, uint16_t flags, uint8_t digest,
              Read read = {}, const std::string& name = "") {
        // The record takes the size in 32 bits, so 5'000'000'000 is stored as 705'032'704. The
        // extension's file block gets the full size, and the comparison must show that one.
        w.add(path, int32_t(size), flags);
        ExtFile f;
        // Taken after the record was added, so the first file has number 1. Name blocks refer to
        // their file by the same number.
        f.number = int32_t(w.records.size());
        f.size = size;
        f.has_digest = digest != 0;
        // The whole digest is one byte repeated: 0x44 gives "44" 32 times in hex, which the jq
        // check relies on. Two files have the same content when their byte is the same.
        f.sha256.fill(digest);
        // A passed file given without a byte count is taken as read whole. Other outcomes keep
        // their count even when it is 0, as for a fault at the first byte.
        f.bytes_read = (flags == PASSED && read.bytes == 0) ? size : read.bytes;
        f.fail_sector = read.sector;
        f.error = read.error;
        blocks.push_back(f);
        // Without a name block the comparison works from the stored path, so "?:\DATA\BIG.DAT" is
        // shown as DATA/BIG.DAT.
        if (!name.empty()) names.emplace_back(f.number, name);
        return *this;
    }
    // Puts the file together anew on each call and changes nothing in the object, so one Disc can
    // be written several times or serve as both sides. Fields such as `extension` and `run_bits`
    // may be set at any time before the call.
    std::string bytes() const {
        std::string out = w.bytes();
        // Stops after the records, which gives a result file without digests, failure places or
        // full names.
        if (!extension) return out;
        ExtTotals t;
        t.file_blocks = uint32_t(blocks.size());
        t.run_bits = run_bits;
        // The totals block goes first, then the file blocks it counts, then names, then ranges.
        std::vector<ExtBlock> all{ext_totals_block(t)};
        for (const ExtFile& f : blocks) all.push_back(ext_file_block(f));
        for (const auto& [number, name] : names)
            for (const ExtBlock& b : ext_name_blocks(number, name)) all.push_back(b);
        for (const ExtRange& r : ranges) all.push_back(ext_range_block(r));
        for (const ExtBlock& b : all) out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return out;
    }
};

// Compresses a finished result file. The name stored inside is fixed and has nothing to do with
// the name the test writes the bytes under.
std::string packed(const std::string& plain) {
    CompressedInfo info;
    info.file_name = "DISC.DR2";
    std::vector<uint8_t> z =
        compressed_pack(info, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    return std::string(z.begin(), z.end());
}

// A run of --compare on the two files written into `dir`.
RunResult compare(const TempDir& dir, const std::string& old_bytes, const std::string& new_bytes,
                  const std::vector<std::string>& more = {}) {
    // Both names are the same for plain and compressed bytes, so the program has to tell
    // compression by the content. Each call overwrites the two files, so a test can compare again
    // in the same folder.
    write_file(dir.file("old"), old_bytes);
    write_file(dir.file("new"), new_bytes);
    std::vector<std::string> args{"--compare", dir.file("old"), dir.file("new")};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(EXE, args);
}

// OLD and NEW of one disc with a file in every group, two that did not change, and a name given
// by name blocks whose stored path differs between the two.
Disc old_disc() {
    // Eleven files here and eleven in NEW, ten of them in both, make the 12 of the summary.
    // SAME.TXT, BOTHBAD.DAT and the one with accents do not differ, which leaves 9.
    Disc d;
    d.add("?:\\SAME.TXT", 10, PASSED, 0x11);
    d.add("?:\\DATA\\BIG.DAT", 4'000'000, PASSED, 0x22);
    d.add("?:\\LOCKED.DAT", 50, PASSED, 0x33);
    // Lost with the drive after 4096 of 10000 bytes. NEW reads it whole, so it comes under
    // "readable again" with the old failure described.
    d.add("?:\\BACK.TXT", 10'000, DRIVE_LOST, 0, {4096, EXT_NO_SECTOR, ENOMEDIUM});
    d.add("?:\\PHOTO.JPG", 700, PASSED, 0x44);
    d.add("?:\\GROWN.TXT", 100, PASSED, 0x55);
    d.add("?:\\GONE.TXT", 5, PASSED, 0x66);
    d.add("?:\\STOP.DAT", 9, PASSED, 0x77);
    d.add("?:\\UNTESTED.DAT", 9, UNTESTED, 0);
    // Fails in the same way on both sides, so it is neither gone bad nor back, and must not be
    // listed.
    d.add("?:\\BOTHBAD.DAT", 9, READ_FAULT, 0, {0, 17, EIO});
    d.add("?:\\D\\?t?.txt", 3, PASSED, 0x88, {}, "D/\u00e9t\u00e9.txt");
    return d;
}
Disc new_disc() {
    Disc d;
    d.add("?:\\SAME.TXT", 10, PASSED, 0x11);
    // Stands second here and last in OLD, so files have to be paired by name and not by record
    // number.
    d.add("?:\\D\\...\\t?.txt", 3, PASSED, 0x88, {}, "D/\u00e9t\u00e9.txt");
    d.add("?:\\DATA\\BIG.DAT", 4'000'000, READ_FAULT, 0, {1'048'576, 5012, EIO});
    d.add("?:\\LOCKED.DAT", 50, NOT_OPEN, 0, {0, EXT_NO_SECTOR, EACCES});
    d.add("?:\\BACK.TXT", 10'000, PASSED, 0x99);
    d.add("?:\\PHOTO.JPG", 700, PASSED, 0x45);
    // Size and digest both differ. The line shows the two sizes, while PHOTO.JPG above has the
    // same size and is listed by name alone.
    d.add("?:\\GROWN.TXT", 120, PASSED, 0x56);
    d.add("?:\\STOP.DAT", 9, STOPPED, 0);
    d.add("?:\\UNTESTED.DAT", 9, PASSED, 0xAA);
    d.add("?:\\BOTHBAD.DAT", 9, READ_FAULT, 0, {0, 17, EIO});
    // A line feed in a name must not break the listing into two lines: it is printed as \x0a, and
    // the backslash is doubled so that the two cannot be confused.
    d.add("?:\\NEW.TXT", 1, PASSED, 0xBB, {}, "new\nline \\ name.txt");
    return d;
}

// The full text expected, byte for byte. The groups come in a fixed order and the last line
// repeats their counts: 2 + 1 + 2 + 1 + 1 + 2 = 9.
const std::string EVERY_GROUP = "went bad (2):\n"
                                "  DATA/BIG.DAT: Read fault at byte 1048576, sector 5012 "
                                "(Input/output error)\n"
                                "  LOCKED.DAT: Not open (Permission denied)\n"
                                "readable again (1):\n"
                                "  BACK.TXT: was Drive not ready at byte 4096 (No medium found), "
                                "drive lost\n"
                                "content changed (2):\n"
                                "  PHOTO.JPG\n"
                                "  GROWN.TXT: size 100b, now 120b\n"
                                "only in OLD (1):\n"
                                "  GONE.TXT\n"
                                "only in NEW (1):\n"
                                "  new\\x0aline \\\\ name.txt\n"
                                "not tested (2):\n"
                                "  STOP.DAT: not tested in NEW\n"
                                "  UNTESTED.DAT: not tested in OLD\n"
                                "9 of 12 files differ: 2 went bad, 1 readable again, 2 content "
                                "changed, 1 only in OLD, 1 only in NEW, 2 not tested\n";

} // namespace

TEST(Compare, EveryGroupPlainAndCompressed) {
    TempDir dir;
    std::string o = old_disc().bytes(), n = new_disc().bytes();
    // The same comparison must come out of each storage form. Mixed forms matter because an old
    // result may be plain and a new one compressed.
    const struct {
        const char* what;
        std::string old_bytes, new_bytes;
    } forms[] = {
        {"plain", o, n},
        {"both compressed", packed(o), packed(n)},
        {"NEW compressed", o, packed(n)},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        RunResult r = compare(dir, f.old_bytes, f.new_bytes);
        // Exit code 1 means that files differ, 0 that none does, and 2 that no comparison could be
        // made.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, EVERY_GROUP);
        EXPECT_EQ(r.err, "");
    }
    // Nothing of an unpacked copy stays behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new", "old"}));
}

TEST(Compare, AFileAgainstItselfDiffersInNothing) {
    TempDir dir;
    Disc d;
    // B.TXT has a read fault at byte 3 in both, which is no change. The stopped and the untested
    // file have no result to compare, so they go into the note and not into a group.
    d.add("?:\\A.TXT", 10, PASSED, 0x11).add("?:\\B.TXT", 10, READ_FAULT, 0, {3});
    d.add("?:\\C.TXT", 10, STOPPED, 0).add("?:\\D.TXT", 10, UNTESTED, 0);
    RunResult r = compare(dir, d.bytes(), packed(d.bytes()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "note: 2 files not tested in either: not compared\n"
                     "0 of 4 files differ: 0 went bad, 0 readable again, 0 content changed, 0 "
                     "only in OLD, 0 only in NEW, 0 not tested\n");
}

TEST(Compare, ASideThatDidNotEndIsNotedAndSizesReadAsInTheReport) {
    TempDir dir;
    Disc o;
    // BIG.ISO keeps its digest in NEW but not its size, so the size alone has to make it "content
    // changed". Its 5'000'000'000 bytes are 4768.37 units of 1048576, printed as 4768.3M: the rest
    // is cut off, not rounded.
    o.add("?:\\BIG.ISO", 5'000'000'000ull, PASSED, 0x01).add("?:\\NEAR.TXT", 2000, PASSED, 0x02);
    o.add("?:\\A.TXT", 5, PASSED, 0x03).add("?:\\B.TXT", 5, PASSED, 0x04);
    Disc n;
    n.run_bits = 0; // killed during B.TXT's test
    // 2000 and 2001 bytes both print as 1k, which would show no difference, so the exact counts
    // are added for this pair.
    n.add("?:\\BIG.ISO", 5'200'000'000ull, PASSED, 0x01).add("?:\\NEAR.TXT", 2001, PASSED, 0x05);
    // A.TXT carries FR_BAD together with FR_STOPPED. The stop decides: it is listed as not tested,
    // not as gone bad.
    n.add("?:\\A.TXT", 5, FR_TESTED | FR_BAD | FR_STOPPED, 0).add("?:\\B.TXT", 5, UNTESTED, 0);
    RunResult r = compare(dir, o.bytes(), n.bytes());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "content changed (2):\n"
                     "  BIG.ISO: size 4768.3M, now 4959.1M\n"
                     "  NEAR.TXT: size 1k, now 1k (2000 and 2001 bytes)\n"
                     "not tested (2):\n"
                     "  A.TXT: not tested in NEW\n"
                     "  B.TXT: not tested in NEW\n"
                     "note: NEW is of a test that did not end: 2 files not tested\n"
                     "4 of 4 files differ: 0 went bad, 0 readable again, 2 content changed, 0 "
                     "only in OLD, 0 only in NEW, 2 not tested\n");
    std::string jq = find_on_path("jq");
    // A plain return and not a skip, since the text output has been checked by now and just the
    // JSON part needs jq.
    if (jq.empty()) return;
    r = compare(dir, o.bytes(), n.bytes(), {"--json"});
    write_file(dir.file("out.json"), r.out);
    RunResult q = run_program(jq, {"-e",
                                   ".old.run_ended == \"to_its_end\" and .new.run_ended == "
                                   "\"did_not_end\" and (.notes | length) == 1",
                                   dir.file("out.json")});
    EXPECT_EQ(q.exit_code, 0) << r.out;
}

// A range outside files that differs from an image was read: one that turns unreadable went
// bad, one unreadable before came back; read both times (differing or not) is no change.
TEST(Compare, ARangeThatDiffersFromAnImageCountsAsRead) {
    TempDir dir;
    // One pair of outcomes for the same sector, in the old and the new result, and the start of
    // the output expected for it.
    struct Case {
        uint8_t old_outcome, new_outcome;
        const char* group; // the group's lines, "" for none
    } cases[] = {
        {EXT_RANGE_DIFFERS, EXT_RANGE_UNREADABLE,
         "went bad (1):\n  sector 26 (a gap): unreadable (Input/output error)\n"},
        {EXT_RANGE_UNREADABLE, EXT_RANGE_DIFFERS,
         "readable again (1):\n  sector 26 (a gap): was unreadable (Input/output error)\n"},
        {EXT_RANGE_READ, EXT_RANGE_DIFFERS, ""},
        {EXT_RANGE_DIFFERS, EXT_RANGE_READ, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.old_outcome) + " to " + std::to_string(c.new_outcome));
        Disc sides[2];
        for (int i = 0; i < 2; ++i) {
            ExtRange r;
            r.first = 26;
            r.count = 1;
            r.kind = EXT_AREA_GAP;
            r.outcome = i ? c.new_outcome : c.old_outcome;
            // The error belongs to the unreadable outcome; a range that was read has none to
            // report.
            r.error = r.outcome == EXT_RANGE_UNREADABLE ? EIO : 0;
            // The same file passes with the same digest on both sides, so a difference can come
            // from the range alone.
            sides[i].add("?:\\A.TXT", 5, PASSED, 0x11);
            sides[i].ranges.push_back(r);
        }
        RunResult r = compare(dir, sides[0].bytes(), sides[1].bytes());
        // An empty `group` means no change, and then the exit code must be 0 as well.
        EXPECT_EQ(r.exit_code, *c.group ? 1 : 0) << r.err;
        if (*c.group)
            EXPECT_EQ(r.out.substr(0, std::strlen(c.group)), c.group) << r.out;
        else
            EXPECT_EQ(r.out.find("outside files"), std::string::npos) << r.out;
    }
}

TEST(Compare, WithoutExtensionFilesMatchByStoredPathAndSizesStillCount) {
    TempDir dir;
    Disc o;
    o.extension = false;
    o.add("?:\\D\\?t?.txt", 3, PASSED, 0).add("?:\\GROWN.TXT", 100, PASSED, 0);
    o.add("?:\\SAME.TXT", 10, PASSED, 0);
    Disc n;
    n.add("?:\\D\\?t?.txt", 3, PASSED, 0x01, {}, "D/\u00e9t\u00e9.txt");
    n.add("?:\\GROWN.TXT", 120, PASSED, 0x02).add("?:\\SAME.TXT", 10, PASSED, 0x03);
    RunResult r = compare(dir, o.bytes(), n.bytes());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "content changed (1):\n"
                     "  GROWN.TXT: size 100b, now 120b\n"
                     "note: OLD has no extension: no digests, failure places or full names; "
                     "files matched by their stored paths\n"
                     "1 of 3 files differ: 0 went bad, 0 readable again, 1 content changed, 0 "
                     "only in OLD, 0 only in NEW, 0 not tested\n");

    // Both without: said once for both; a result file without digests says so.
    n.extension = false;
    // The same bytes on both sides, so nothing may differ, and the missing extension is one note
    // that names both.
    r = compare(dir, o.bytes(), o.bytes());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("note: OLD and NEW have no extension: "), std::string::npos) << r.out;
    // This one has the extension but its file has no digest. That is a different note from having
    // no extension at all.
    Disc plain;
    plain.add("?:\\A.TXT", 1, PASSED, 0);
    r = compare(dir, plain.bytes(), plain.bytes());
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "note: OLD and NEW have no digests: contents compared by size only");
}

TEST(Compare, AnotherLabelOrCreationDateMayBeAnotherDisc) {
    TempDir dir;
    Disc o, n("ARCHIVE_08");
    o.add("?:\\A.TXT", 1, PASSED, 0x01);
    n.add("?:\\A.TXT", 1, PASSED, 0x01);
    RunResult r = compare(dir, o.bytes(), n.bytes());
    // Another label is a hint and not a difference between files, so it adds a note and leaves the
    // exit code at 0.
    EXPECT_EQ(r.exit_code, 0); // no file differs
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "note: OLD and NEW may be two discs: label \"ARCHIVE_07\" and \"ARCHIVE_08\", "
              "created 2019-06-01T11:22:33+02:00 and 2019-06-01T11:22:33+02:00");

    Disc later;
    // Sixteen zero digits mean "no date" in ISO 9660. It is shown as "none" even though the byte
    // for the time zone still holds 8, and it is enough to raise the note although the labels are
    // equal.
    later.w.set_pvd_text(PVD_CREATION_DATE, PVD_DATE_SIZE - 1, "0000000000000000");
    later.add("?:\\A.TXT", 1, PASSED, 0x01);
    r = compare(dir, o.bytes(), later.bytes());
    EXPECT_NE(r.out.find("label \"ARCHIVE_07\" and \"ARCHIVE_07\", created "
                         "2019-06-01T11:22:33+02:00 and none\n"),
              std::string::npos)
        << r.out;
    r = compare(dir, o.bytes(), o.bytes());
    EXPECT_EQ(r.out.find("two discs"), std::string::npos);

    // A folder that is no disc's mount point has no label to compare.
    Disc folder("");
    // Clearing the whole descriptor removes the type byte and "CD001" that the constructor wrote;
    // an empty label alone would still be a descriptor. The comparison then says what it left out
    // and does not speak of two discs.
    std::memset(folder.w.header.bytes + HDR_VOLUME_DESCRIPTOR, 0, VOLUME_DESCRIPTOR_SIZE);
    folder.add("?:\\A.TXT", 1, PASSED, 0x01);
    r = compare(dir, o.bytes(), folder.bytes());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "note: NEW has no volume descriptor: labels and creation dates not compared\n"
                     "0 of 1 files differ: 0 went bad, 0 readable again, 0 content changed, 0 "
                     "only in OLD, 0 only in NEW, 0 not tested\n");
}

TEST(Compare, JsonHoldsTheSameForJq) {
    std::string jq = find_on_path("jq");
    if (jq.empty()) GTEST_SKIP() << "needs jq";
    TempDir dir;
    RunResult r = compare(dir, old_disc().bytes(), packed(new_disc().bytes()), {"--json"});
    EXPECT_EQ(r.exit_code, 1);
    write_file(dir.file("out.json"), r.out);
    // Each string is a jq filter that must come out true. Between them they cover the head, the
    // counts, every group and the two sides, on the same data as the text test, so both views have
    // to agree.
    const char* checks[] = {
        ".format == \"dravik-compare\" and .version == 1 and (.groups.went_bad[0].new | .name == "
        "\"DATA/BIG.DAT\" and .reason_code == 11)",
        ".files == 12 and .differ == 9 and .matched_by == \"name\" and .two_discs == false",
        ".counts == {went_bad: 2, readable_again: 1, content_changed: 2, only_in_old: 1, "
        "only_in_new: 1, not_tested: 2}",
        "[.groups[] | length] == [2, 1, 2, 1, 1, 2]",
        ".groups.went_bad[0] | .name == \"DATA/BIG.DAT\" and .old.outcome == \"passed\" and "
        ".new.outcome == \"failed\" and .new.reason == \"Read fault\" and .new.bytes_read == "
        "1048576 and .new.failed_sector == 5012 and .new.errno == 5 and .new.sha256 == null",
        ".groups.went_bad[1].new | .outcome == \"not-open\" and .failed_sector == null",
        ".groups.readable_again[0].old | .drive_lost and .reason == \"Drive not ready\"",
        ".groups.content_changed[0] | .old.sha256 == (\"44\" * 32) and .new.sha256 == (\"45\" * "
        "32)",
        ".groups.only_in_old[0] | .name == \"GONE.TXT\" and .new == null and .old.path == "
        "\"?:\\\\GONE.TXT\"",
        ".groups.only_in_new[0].name == \"new\\nline \\\\ name.txt\"",
        ".groups.not_tested | map(.new.outcome) == [\"stopped\", \"passed\"]",
        ".old.descriptor and .old.label == \"ARCHIVE_07\" and .old.created == "
        "\"2019-06-01T11:22:33+02:00\" and "
        ".old.extension and .new.digests and .notes == []",
    };
    for (const char* check : checks) {
        // With -e, jq ends with 0 when the last value is neither false nor null, so the exit code
        // carries the answer. A broken filter or invalid JSON fails here too.
        RunResult q = run_program(jq, {"-e", check, dir.file("out.json")});
        EXPECT_EQ(q.exit_code, 0) << check << "\n" << q.out << q.err;
    }
    // Without the extension on either side there is one note for both, and the creation date is
    // still there because it comes from the descriptor.
    Disc plain;
    plain.extension = false;
    plain.add("?:\\A.TXT", 1, PASSED, 0);
    r = compare(dir, plain.bytes(), plain.bytes(), {"--json"});
    EXPECT_EQ(r.exit_code, 0);
    write_file(dir.file("out.json"), r.out);
    RunResult q = run_program(
        jq, {"-e",
             ".differ == 0 and .matched_by == \"stored_path\" and (.notes | length) == 1 and "
             ".groups.went_bad == [] and .old.created == \"2019-06-01T11:22:33+02:00\"",
             dir.file("out.json")});
    EXPECT_EQ(q.exit_code, 0) << r.out;
}

TEST(Compare, FilesItCannotReadEndWithOneLineAndExitTwo) {
    TempDir dir;
    Disc d;
    d.add("?:\\A.TXT", 1, PASSED, 0x01);
    std::string good = d.bytes();
    std::string version2 = good;
    // The first byte holds the version, so this file differs from the good one in that byte alone.
    version2[0] = 2;
    std::string cut = packed(good);
    // Four bytes less at the end take away the end code of the compressed stream, as when a copy
    // was cut short.
    cut.resize(cut.size() - 4);
    write_file(dir.file("good"), good);
    write_file(dir.file("version2"), version2);
    write_file(dir.file("cut.zb2"), cut);
    mkdir(dir.file("folder").c_str(), 0755);
    // Bad files are tried both as OLD and as NEW, and the message must name the one at fault. The
    // last two rows give one and three files, which is an error of usage and not of a file.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{dir.file("good"), dir.file("missing")},
         "draviklog: " + dir.file("missing") + ": No such file or directory\n"},
        {{dir.file("version2"), dir.file("good")},
         "draviklog: " + dir.file("version2") + ": not a result file of version 1\n"},
        {{dir.file("good"), dir.file("cut.zb2")},
         "draviklog: " + dir.file("cut.zb2") + ": the code stream ends before its end code\n"},
        {{dir.file("folder"), dir.file("good")},
         "draviklog: " + dir.file("folder") + ": Is a directory\n"},
        {{dir.file("good")},
         "draviklog: --compare takes two result files: draviklog --compare OLD NEW [--json]\n"},
        {{dir.file("good"), dir.file("good"), dir.file("good"), "--json"},
         "draviklog: --compare takes two result files: draviklog --compare OLD NEW [--json]\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--compare"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(EXE, args);
        EXPECT_EQ(r.exit_code, 2) << c.err;
        // Nothing may reach the output before both files have been read, or a script could take a
        // part for the whole.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Neither the file that was asked for in vain nor an unpacked copy of the cut one may have
    // been created.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.zb2", "folder", "good", "version2"}));

    // A comparison that cannot be written is no comparison.
    if (!file_exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    RunOptions full;
    // Every write to /dev/full fails with ENOSPC. The two files are equal, so an exit code of 0
    // here would hide that the output was lost.
    full.stdout_path = "/dev/full";
    RunResult r = run_program(EXE, {"--compare", dir.file("good"), dir.file("good")}, full);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "draviklog: cannot write the comparison: No space left on device\n");
}

// A folder tested, then tested again through the fault layer with a file spoilt in each way a
// disc decays: the comparison names exactly those files.
TEST(CompareEndToEnd, ASpoiltFolderNamesExactlyTheSpoiltFiles) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    const std::string DRAVIK = DRAVIK_EXE;
    // The long path and the name with non-Latin letters belong to files that are not spoilt. If
    // either were not paired between the two results, it would turn up as "only in OLD" and "only
    // in NEW" and spoil the exact text below.
    const std::string long_dir = "A_RATHER_LONG_FOLDER_NAME/ANOTHER_LONG_FOLDER_NAME/AND_A_THIRD";
    TempDir dir;
    make_tree(dir.file("tree"), {
                                    {"CHANGED.BIN", "", 200000},
                                    {"FAULT.BIN", "", 300000},
                                    {"GONE.BIN", "", 1000},
                                    {"KEPT.BIN", "", 5000},
                                    {"caf\u00e9 \u65e5\u672c.txt", "a name the records lose"},
                                    {long_dir + "/DEEP.TXT", "deep"},
                                });
    std::filesystem::create_directory(dir.file("mnt"));
    RunResult r = run_program(DRAVIK, {"-q", dir.file("tree"), dir.file("old.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // A byte changed in place (the size stays), a read fault, a file gone.
    std::string changed = read_file(dir.file("tree/CHANGED.BIN"));
    // One flipped bit among 200000 bytes leaves the size alone, so the digest is what has to show
    // it.
    changed[123456] ^= 0x01;
    write_file(dir.file("tree/CHANGED.BIN"), changed);
    std::filesystem::remove(dir.file("tree/GONE.BIN"));
    {
        FaultFs mount(dir.file("tree"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        // Reads of FAULT.BIN fail from byte 100000 on for 10 bytes, and the comparison must name
        // that same byte.
        mount.set_rules("eio /FAULT.BIN 100000 10\n");
        r = run_program(DRAVIK, {"-q", dir.file("mnt"), dir.file("new.dr2")});
        // The tester ends with 1 because a file failed. Its result file is still written and is
        // what the comparison reads next.
        EXPECT_EQ(r.exit_code, 1) << r.err;
    }

    r = run_program(DRAVIKLOG_EXE, {"--compare", dir.file("old.dr2"), dir.file("new.dr2")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string went_bad = "went bad (1):\n"
                                 "  FAULT.BIN: Read fault at byte 100000";
    // Checked in two pieces, the start of the line and the error text, so that what the program
    // puts between them is left open.
    EXPECT_EQ(r.out.compare(0, went_bad.size(), went_bad), 0) << r.out;
    EXPECT_NE(r.out.find(" (Input/output error)\n"), std::string::npos) << r.out;
    const std::string rest = "content changed (1):\n"
                             "  CHANGED.BIN\n"
                             "only in OLD (1):\n"
                             "  GONE.BIN\n"
                             "note: OLD and NEW have no volume descriptor: labels and creation "
                             "dates not compared\n"
                             "3 of 6 files differ: 1 went bad, 0 readable again, 1 content "
                             "changed, 1 only in OLD, 0 only in NEW, 0 not tested\n";
    // The first ")" directly before a line end closes FAULT.BIN's line, as the group's heading
    // ends in "):". From there on the output is compared whole, so no further file can be named
    // unnoticed.
    std::string after = r.out.substr(r.out.find(")\n") + 2);
    EXPECT_EQ(after, rest) << r.out;
}

TEST(CompareEndToEnd, AResultFileThatFailsToReadIsNoComparison) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    TempDir dir;
    Disc d;
    // Four hundred records make the file long enough for the fault below to lie among them, after
    // the header has been read without trouble.
    for (int i = 0; i < 400; ++i) d.add("?:\\F" + std::to_string(i), 1, PASSED, 0x01);
    std::filesystem::create_directory(dir.file("kept"));
    std::filesystem::create_directory(dir.file("mnt"));
    write_file(dir.file("kept/disc.dr2"), d.bytes());
    FaultFs mount(dir.file("kept"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("eio /disc.dr2 20000 10\n"); // inside the records
    std::string cut = dir.file("mnt/disc.dr2");
    // The intact copy is OLD and the same file seen through the mount is NEW, so the fault is the
    // one thing that can stop the comparison.
    RunResult r = run_program(EXE, {"--compare", dir.file("kept/disc.dr2"), cut});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "draviklog: " + cut + ": Input/output error\n");

    // Cancelled in a slow read: the exit code of a cancelled run, nothing on either stream.
    mount.set_rules("slow /disc.dr2 3000\n");
    RunOptions cancel;
    cancel.signal = SIGINT;
    // The signal waits until the program has its handler in place and holds the slow file open.
    // Sent earlier it could end the process before there was anything to cancel.
    cancel.signal_when = [&](int pid) { return catches_cancel_keys(pid) && has_open(pid, cut); };
    r = run_program(EXE, {"--compare", dir.file("kept/disc.dr2"), cut}, cancel);
    // 130 is 128 + 2, the usual exit code for a run ended by SIGINT, and is distinct from the 2 of
    // a file that cannot be read.
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.out + r.err, "");
}
