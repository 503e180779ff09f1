/*
 * Loads a result file into memory as header, records and extension, and turns its fields into the
 * names, words and texts that views print. result_input_read does the loading: it unpacks a
 * compressed file first, checks the version, takes records until the first block that is not one
 * and leaves the rest to ext_parse. The small functions after it work on that loaded data and
 * prefer the extension where it is present. result_view_command ties it together for a command
 * line: read, let the given function make the text, write it to standard output.
 */
#include "app/result_input.h"

#include "cdrom/device_error.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/le.h"
#include "unpack/unpack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The whole file at `path`, a compressed one unpacked into a private folder that is removed
// again. A read error fails the whole read: a file cut short would read as fewer records.
bool read_whole(const char* path, std::vector<uint8_t>* bytes, std::string* error) {
    int err = 0;
    if (!file_read_whole(path, bytes, &err)) {
        *error = file_error_text(err);
        return false;
    }
    // A file too short for the magic counts as plain here; its header is judged by the caller.
    if (bytes->size() < CH_MAGIC_SIZE ||
        std::memcmp(bytes->data(), COMPRESSED_MAGIC, CH_MAGIC_SIZE) != 0)
        return true;
    std::string dir = unpack_make_private_dir();
    if (dir.empty()) {
        *error = "no temporary folder for the unpacked copy";
        return false;
    }
    std::string name;
    UnpackError unpacked = unpack_file_to(path, dir.c_str(), UnpackMode::create_new, &name);
    bool ok =
        unpacked == UnpackError::none && file_read_whole((dir + "/" + name).c_str(), bytes, &err);
    // Removed before the result is looked at, so success and failure both leave no folder behind.
    unpack_remove_private_dir(dir);
    // On failure `bytes` may still hold the compressed file, so it is emptied. The unpacking error
    // is named first, since `err` tells of the second read only when the unpacking went well.
    if (!ok) {
        *error = unpacked != UnpackError::none ? unpack_error_text(unpacked) : file_error_text(err);
        bytes->clear();
    }
    return ok;
}

} // namespace

bool result_input_read(const char* path, ResultInput& out, std::string* why) {
    out = ResultInput{};
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!read_whole(path, &bytes, &reason)) {
        *why = std::string(path) + ": " + reason;
        return false;
    }
    // A file shorter than its header fills only the header's start.
    size_t header = std::min(bytes.size(), RESULT_HEADER_SIZE);
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (header) std::memcpy(out.header.bytes, bytes.data(), header);
    if (header_u32(out.header, HDR_VERSION) != RESULT_VERSION) {
        *why = std::string(path) + ": not a result file of version 1";
        return false;
    }
    const uint8_t* rest = bytes.data() + header;
    size_t size = bytes.size() - header;
    // A record cut off at the end of the file is not taken.
    for (size_t at = 0; at + RECORD_SIZE <= size; at += RECORD_SIZE) {
        if (get_u16(rest + at + REC_MARKER) != RECORD_MARKER) break;
        FileRecord rec;
        record_decode(rest + at, rec);
        out.records.push_back(rec);
    }
    // Gets everything after the header, records included, not just what follows the last record.
    out.ext = ext_parse(rest, size);
    return true;
}

// The number is compared as well as the index, so a block is never paired with another file's
// record. The pointer leads into `ext.files` and lasts as long as that vector is unchanged.
const ExtFile* result_ext_file(const Extension& ext, size_t index, int32_t number) {
    if (!ext.present || index >= ext.files.size() || ext.files[index].number != number)
        return nullptr;
    return &ext.files[index];
}

// A path that fills its field has no NUL, hence the bounded length.
std::string record_path_text(const FileRecord& rec) {
    return std::string(rec.path, strnlen(rec.path, RECORD_PATH_SIZE));
}

// Drops a drive prefix and turns the separators: "D:\DIR\A.TXT" becomes "DIR/A.TXT". The size test
// comes first because compare throws when its start lies past the end of the string.
std::string stored_path_name(const std::string& path) {
    size_t from = path.size() >= 3 && path.compare(1, 2, ":\\") == 0 ? 3 : 0;
    std::string name = cp437_to_utf8(std::string_view(path).substr(from));
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Falls back to the record's stored path when the extension has no name for it. `index` must be
// below the number of records; it is not checked.
std::string record_name(const ResultInput& in, size_t index) {
    if (in.ext.present && index < in.ext.names.size() && !in.ext.names[index].empty())
        return in.ext.names[index];
    return stored_path_name(record_path_text(in.records[index]));
}

// The order decides when several flags are set: tested, stopped and bad together give "stopped".
// FR_NOT_OPEN counts only beside FR_BAD.
const char* record_outcome_word(uint16_t flags) {
    if (!(flags & FR_TESTED)) return "untested";
    if (flags & FR_STOPPED) return "stopped";
    if (flags & FR_BAD) return (flags & FR_NOT_OPEN) ? "not-open" : "failed";
    return "passed";
}

// The first matching bit wins, so a run with both the signal and the to-its-end bit is "signal".
// Null means that there is no extension to tell.
const char* run_end_word(const Extension& ext) {
    if (!ext.present) return nullptr;
    uint16_t bits = ext.totals.run_bits;
    if (bits & EXT_RUN_SIGNAL) return "signal";
    if (bits & EXT_RUN_LOST_DRIVE) return "lost_drive";
    if (bits & EXT_RUN_TO_END) return "to_its_end";
    if (bits & EXT_RUN_SCAN_ONLY) return "scan_only";
    return "did_not_end";
}

// True exactly where run_end_word says "did_not_end"; without an extension the end is unknown and
// the answer is false.
bool run_did_not_end(const Extension& ext) {
    return ext.present && !(ext.totals.run_bits & (EXT_RUN_SIGNAL | EXT_RUN_LOST_DRIVE |
                                                   EXT_RUN_TO_END | EXT_RUN_SCAN_ONLY));
}

size_t records_not_tested(const ResultInput& in) {
    size_t n = 0;
    // Counts the records that record_outcome_word calls "untested" or "stopped".
    for (const FileRecord& rec : in.records)
        n += !(rec.flags & FR_TESTED) || (rec.flags & FR_STOPPED);
    return n;
}

const char* record_reason_text(uint16_t flags) {
    // Comes first, so the error code of a file that was not opened is not looked at.
    if (flags & FR_NOT_OPEN) return "Not open";
    return device_error_text(int16_t(flags & FR_ERROR_CODE));
}

std::string sha256_hex(const std::array<uint8_t, SHA256_SIZE>& digest) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // The high half goes first: 0x3A gives "3a".
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// Unlike the report's card_text, it returns an empty string for a blank field and gives UTF-8.
std::string header_pvd_text(const ResultHeader& header, size_t pvd_offset, size_t width) {
    const char* field = reinterpret_cast<const char*>(header_pvd_field(header, pvd_offset));
    std::string text(field, strnlen(field, width));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return cp437_to_utf8(text);
}

int result_view_command(const std::vector<std::string>& args, const char* option, ResultView make) {
    // Prints a line and returns 1. Callers that ignore the value use it as a warning and go on.
    auto fail = [](const std::string& line) {
        std::fprintf(stderr, "draviklog: %s\n", line.c_str());
        return 1;
    };
    if (args.size() != 1)
        return fail(std::string(option) + " takes one result file: draviklog " + option +
                    " RESULT-FILE");
    ResultInput input;
    std::string why;
    if (!result_input_read(args[0].c_str(), input, &why)) {
        // A cancel key ends a wait (a FIFO without writer): cancelled, with no read error.
        if (int sig = interrupt_signal()) return 128 + sig;
        return fail(why);
    }
    // Not an error: the view is still made from the header and records, and the status can still
    // be 0.
    if (!input.ext.present)
        fail(args[0] + " has no extension (an older tester, or a test cut short): no digests, "
                       "no dates");
    std::string note;
    // The text is complete before the first byte is written, and a note goes to standard error,
    // apart from the output.
    std::string out = make(input, args[0], &note);
    if (!note.empty()) fail(note);
    int err = 0;
    if (!console_write_utf8(out.data(), out.size(), &err))
        return fail(std::string("cannot write to standard output: ") + file_error_text(err));
    return 0;
}
