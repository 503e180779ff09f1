/*
 * Turns a result file already held in memory into one JSON document, written front to back through
 * a single JsonWriter that the helpers share. result_json fixes the order: the run, the disc, the
 * counters, the records, the list findings, then the sectors outside files and the whole source.
 * The header is the base; the extension, where present, adds wider sizes and further facts. What
 * is not known is mostly written as null under its key, so that a reader can tell it from false or
 * zero. A helper has to give each key one value and close what it opens, because the next one goes
 * on in the same object.
 */
#include "app/result_json.h"

#include "app/json.h"
#include "app/run_dates.h"
#include "cdrom/volume_date.h"

#include <cstdio>

namespace {

// These tables are indexed by the number the extension stores, so a word's place is its meaning:
// add new words at the end and move none.
const char* const LIST_STATES[] = {"none", "matched", "mismatch", "unread", "differs"};
const char* const AREA_KINDS[] = {"unknown",      "system_area", "descriptors", "folders",
                                  "boot_catalog", "boot_image",  "gap",         "after_volume"};
const char* const RANGE_OUTCOMES[] = {"read", "unreadable", "differs"};
// Asked only when the digest was not taken, so the word found is the reason for a null sha256.
const char* const DIGEST_MISSING[] = {"", "", "a sector could not be read",
                                      "the test stopped before the end", "left out (--no-digest)"};
// The state for "no implanted sum" is written as null before this table is asked; AGAINST_OUTCOMES
// is used in the same way.
const char* const MD5_OUTCOMES[] = {"", "matched", "differs", "incomplete"};
const char* const AGAINST_OUTCOMES[] = {
    "", "equal", "differs", "image_larger", "image_smaller", "incomplete"};

// The table's length comes with its type, so a stored number beyond it gives "unknown" instead of
// a read past the end: RANGE_OUTCOMES has three words, so 2 gives "differs" and 3 gives "unknown".
template <size_t N> const char* word(const char* const (&words)[N], size_t i) {
    return i < N ? words[i] : "unknown";
}

// Two digits a byte, high half first: 0x3A gives "3a", and 0x05 keeps its zero as "05".
std::string hex_bytes(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
    return out;
}

// The sectors no file holds, and the whole source as the sweep of every sector read it.
void sweep_json(JsonWriter& w, const Extension& ext) {
    // The key is written in both cases. A value that does not apply becomes null, not a zero that
    // could pass for a real sector or error number.
    auto optional = [&](const char* key, bool known, uint64_t value) {
        if (known)
            w.key(key).number_u(value);
        else
            w.key(key).null();
    };
    w.key("ranges").begin_array();
    for (const ExtRange& r : ext.ranges) {
        w.begin_object(true);
        w.key("first_sector").number_u(r.first);
        w.key("sectors").number_u(r.count);
        w.key("kind").utf8(word(AREA_KINDS, r.kind));
        w.key("outcome").utf8(word(RANGE_OUTCOMES, r.outcome));
        // Each of these two belongs to one outcome, so at most one of them has a value in a range.
        optional("errno", r.outcome == EXT_RANGE_UNREADABLE, r.error);
        optional("differs_at", r.outcome == EXT_RANGE_DIFFERS, r.diff_at);
        w.end_object();
    }
    w.end_array();
    w.key("source");
    // The key is already out, so a null must follow it before leaving.
    if (!ext.has_source) {
        w.null();
        return;
    }
    const ExtSource& s = ext.source;
    w.begin_object();
    w.key("bytes_read").number_u(s.bytes);
    w.key("volume_sectors").number_u(s.volume_sectors);
    // Exactly one of sha256 and sha256_missing is null: the digest is given, or the reason why
    // there is none.
    bool taken = s.digest_state == EXT_DIGEST_TAKEN;
    if (taken)
        w.key("sha256").utf8(sha256_hex(s.sha256));
    else
        w.key("sha256").null();
    if (taken)
        w.key("sha256_missing").null();
    else
        w.key("sha256_missing").utf8(word(DIGEST_MISSING, s.digest_state));
    // Sector 0 is a possible answer, so "none" has a marker of its own, EXT_NO_SECTOR, and not
    // zero. EXT_NO_BYTE does the same for first_differing_byte.
    optional("first_unread_sector", s.bad_sector != EXT_NO_SECTOR, s.bad_sector);
    w.key("implanted_md5");
    if (s.md5_state == EXT_MD5_NONE) {
        w.null();
    } else {
        w.begin_object(true);
        w.key("expected").utf8(hex_bytes(s.md5.data(), s.md5.size()));
        w.key("outcome").utf8(word(MD5_OUTCOMES, s.md5_state));
        w.end_object();
    }
    w.key("against");
    if (s.against_state == EXT_AGAINST_NONE) {
        w.null();
    } else {
        w.begin_object(true);
        w.key("image_bytes").number_u(s.image_bytes);
        w.key("outcome").utf8(word(AGAINST_OUTCOMES, s.against_state));
        w.key("differing_sectors").number_u(s.diff_sectors);
        optional("first_differing_byte", s.diff_at != EXT_NO_BYTE, s.diff_at);
        w.end_object();
    }
    w.end_object();
}

// A date of the run: ISO 8601 with the offset where the extension gives it (`seconds` not 0),
// else the time of day of the header's field.
std::string run_time(const ResultInput& in, int64_t seconds, size_t time_field) {
    // The full date needs the extension, a recorded time and a date that local_time_at accepts. If
    // it refuses (an offset of a day or more, a year outside 1 to 9999), the header's time of day
    // is used after all.
    LocalTime t;
    if (in.ext.present && seconds != 0 && local_time_at(seconds, in.ext.totals.utc_offset, t))
        return iso8601_text(t);
    const uint8_t* time = header_field(in.header, time_field);
    // The fields are single bytes printed as stored, so the longest text is "255:255:255", 11
    // characters and the NUL.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", time[TIME_HOUR], time[TIME_MINUTE],
                  time[TIME_SECOND]);
    return buf;
}

// null means that the extension is absent and nothing is known; false means that it is there and
// the bit is not set.
void run_bit(JsonWriter& w, const char* key, const Extension& ext, uint16_t bit) {
    w.key(key);
    if (ext.present)
        w.boolean(ext.totals.run_bits & bit);
    else
        w.null();
}

void counters(JsonWriter& w, const ResultInput& in) {
    const ExtTotals* wide = in.ext.present ? &in.ext.totals : nullptr;
    auto count = [&](const char* key, size_t field) {
        w.key(key).number(header_i32(in.header, field));
    };
    // The pointer to member lets one lambda serve the five totals. Without the extension the size
    // comes from the header's signed 32-bit field, which cannot show more than 2,147,483,647
    // bytes; the file counts come from the header in either case.
    auto size = [&](const char* key, size_t field, uint64_t ExtTotals::*member) {
        if (wide)
            w.key(key).number_u(wide->*member);
        else
            w.key(key).number(header_i32(in.header, field));
    };
    w.key("counts").begin_object();
    count("directories", HDR_DIR_COUNT);
    count("files", HDR_FILE_COUNT);
    size("total_size", HDR_TOTAL_SIZE, &ExtTotals::total_size);
    count("checked_files", HDR_CHECK_FILE_COUNT);
    size("checked_size", HDR_CHECK_SIZE, &ExtTotals::check_size);
    count("passed_files", HDR_OK_COUNT);
    size("passed_size", HDR_OK_SIZE, &ExtTotals::ok_size);
    count("failed_files", HDR_BAD_COUNT);
    size("failed_size", HDR_BAD_SIZE, &ExtTotals::bad_size);
    count("not_open_files", HDR_NOT_OPEN_COUNT);
    size("not_open_size", HDR_NOT_OPEN_SIZE, &ExtTotals::not_open_size);
    w.end_object();
}

// The tree the tester read, and the UDF revision as "2.50"; null where the result file does
// not tell (a folder, an older tester, no extension).
void file_system(JsonWriter& w, const Extension& ext) {
    // Without an extension the value falls back to unknown, so both keys below become null and the
    // totals are not looked at.
    uint8_t fs = ext.present ? ext.totals.file_system : EXT_FS_UNKNOWN;
    w.key("file_system");
    if (fs == EXT_FS_ISO9660)
        w.utf8("iso9660");
    else if (fs == EXT_FS_UDF)
        w.utf8("udf");
    else
        w.null();
    w.key("udf_revision");
    if (fs == EXT_FS_UDF) {
        char text[8];
        uint16_t r = ext.totals.udf_revision;
        // The revision keeps its decimal digits as hex digits, so %x prints them unchanged: 0x0250
        // splits into 2 and 0x50 and gives "2.50". The padding keeps the zero of 0x0102, "1.02".
        // At most five characters are written.
        std::snprintf(text, sizeof text, "%x.%02x", unsigned(r >> 8), unsigned(r & 0xFF));
        w.utf8(text);
    } else
        w.null();
}

// Fits result_json to the ResultView signature; the note is left untouched, as this view has
// nothing to add on standard error.
std::string json_view(const ResultInput& in, const std::string& file, std::string*) {
    return result_json(in, file);
}

} // namespace

// Joins the record with its entry in the extension. The entry may be missing for one record even
// when the extension is present, so f is tested at each use, not ext.present.
void json_record(JsonWriter& w, const ResultInput& in, size_t i) {
    const FileRecord& rec = in.records[i];
    const ExtFile* f = result_ext_file(in.ext, i, rec.number);
    uint16_t flags = rec.flags;
    bool tested = flags & FR_TESTED;
    // A record stopped during its test does not count as failed even with FR_BAD set, so its
    // reason and reason_code stay null.
    bool failed = tested && !(flags & FR_STOPPED) && (flags & FR_BAD);
    auto optional = [&](const char* key, bool known, uint64_t value) {
        if (known)
            w.key(key).number_u(value);
        else
            w.key(key).null();
    };

    w.begin_object(true);
    w.key("number").number(rec.number);
    w.key("path").cp437(record_path_text(rec));
    w.key("name").utf8(record_name(in, i));
    if (f)
        w.key("size").number_u(f->size);
    else
        w.key("size").number(rec.size);
    // The value is worked out before the call, whether it is known or not, so a null f must be
    // caught in the third argument too.
    optional("first_sector", f && f->first_sector != EXT_NO_SECTOR, f ? f->first_sector : 0);
    w.key("outcome").utf8(record_outcome_word(flags));
    if (failed)
        w.key("reason").utf8(record_reason_text(flags));
    else
        w.key("reason").null();
    // A file that could not be opened has its reason as text alone; the code is given for the
    // other failures.
    optional("reason_code", failed && !(flags & FR_NOT_OPEN), flags & FR_ERROR_CODE);
    // FR_STOPPED is not looked at here, so a stopped record can show a lost drive beside a null
    // reason.
    w.key("drive_lost").boolean(tested && (flags & FR_BAD) && (flags & FR_DRIVE_LOST));
    if (f && f->has_digest)
        w.key("sha256").utf8(sha256_hex(f->sha256));
    else
        w.key("sha256").null();
    // A state beyond the table gives null here, not the "unknown" of word().
    if (f && f->list_state < std::size(LIST_STATES))
        w.key("checksum_list").utf8(LIST_STATES[f->list_state]);
    else
        w.key("checksum_list").null();
    optional("bytes_read", f, f ? f->bytes_read : 0);
    optional("failed_sector", f && f->fail_sector != EXT_NO_SECTOR, f ? f->fail_sector : 0);
    // Zero stands for "nothing recorded" in errno and medium_bytes, while bytes_read and
    // milliseconds show a zero as a value.
    optional("errno", f && f->error != 0, f ? f->error : 0);
    optional("milliseconds", f, f ? f->milliseconds : 0);
    optional("differs_at", f && f->list_state == EXT_LIST_DIFFERS, f ? f->diff_at : 0);
    optional("medium_bytes", f && f->medium_bytes != 0, f ? f->medium_bytes : 0);
    w.end_object();
}

std::string result_json(const ResultInput& in, const std::string& file) {
    // Bound even when the extension is absent; run_time looks at ext.present before it uses the
    // times passed from here.
    const ExtTotals& t = in.ext.totals;
    JsonWriter w;
    w.begin_object();
    w.key("format").utf8("dravik-result");
    w.key("version").number(header_u32(in.header, HDR_VERSION));
    w.key("file").utf8(file);
    w.key("extension").boolean(in.ext.present);
    w.key("start").utf8(run_time(in, t.start, HDR_START_TIME));
    w.key("end").utf8(run_time(in, t.end, HDR_END_TIME));
    w.key("scan_finished").boolean(in.header.bytes[HDR_SCAN_FINISHED] != 0);
    run_bit(w, "test_finished", in.ext, EXT_RUN_TO_END);
    run_bit(w, "stopped_by_signal", in.ext, EXT_RUN_SIGNAL);
    run_bit(w, "stopped_at_lost_drive", in.ext, EXT_RUN_LOST_DRIVE);
    // Unlike its neighbours this key is left out, not set to null, when there is no extension.
    if (const char* end = run_end_word(in.ext)) w.key("run_ended").utf8(end);

    w.key("disc").begin_object();
    w.key("label").utf8(header_pvd_text(in.header, PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE));
    w.key("maker").utf8(header_pvd_text(in.header, PVD_PREPARER_ID, 80));
    std::string created = volume_date_iso(header_pvd_field(in.header, PVD_CREATION_DATE));
    if (created.empty())
        w.key("created").null();
    else
        w.key("created").utf8(created);
    file_system(w, in.ext);
    w.end_object();

    counters(w, in);
    w.key("records").begin_array();
    for (size_t i = 0; i < in.records.size(); ++i) json_record(w, in, i);
    w.end_array();
    // What the checksum lists said that the disc does not bear out; null without an extension.
    w.key("list_findings");
    if (!in.ext.present) {
        w.null();
    } else {
        w.begin_array();
        for (const ExtListFinding& f : in.ext.findings) {
            bool missing = f.what == EXT_FIND_MISSING;
            w.begin_object(true);
            w.key("kind").utf8(missing                             ? "missing"
                               : f.what == EXT_FIND_NOT_UNDERSTOOD ? "not_understood"
                                                                   : "unknown");
            w.key("list").utf8(f.list);
            w.key("line").number_u(f.line);
            // The key follows the kind: a missing file's text is its "name"; for a line not
            // understood, or an unknown kind, it is "text".
            w.key(missing ? "name" : "text").utf8(f.text);
            w.end_object();
        }
        w.end_array();
    }
    sweep_json(w, in.ext);
    w.end_object();
    return w.text();
}

int json_command(const std::vector<std::string>& args) {
    return result_view_command(args, "--json", json_view);
}
