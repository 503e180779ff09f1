// A result file read whole for the views that are not the report (JSON, checksum list,
// comparison): the header, every record and the extension, from a plain or a compressed file;
// and the texts those views share.
#pragma once

#include "result/extension.h"
#include "result/result_file.h"

#include <array>
#include <string>
#include <vector>

struct ResultInput {
    ResultHeader header{};           // a short file fills only its start; the rest is zero
    std::vector<FileRecord> records; // in file order, paths as stored ("?:\..."), no links
    Extension ext;                   // present only when whole
};

// Reads `path` into `out`. False with a one-line reason in `*why` (the file's name first) when
// the file cannot be read or unpacked, or is not of version 1.
bool result_input_read(const char* path, ResultInput& out, std::string* why);

// The extension's file entry of record `index`, or null: no extension, or the entry names
// another record.
const ExtFile* result_ext_file(const Extension& ext, size_t index, int32_t number);

// The record's stored path up to its NUL, at most its 80 bytes (code page 437).
std::string record_path_text(const FileRecord& rec);

// A stored path as a name below the disc's root: without "?:\", '/' between folders, UTF-8.
std::string stored_path_name(const std::string& path);

// The name of record `index` below the disc's root: the extension's full name where one is
// given, else stored_path_name of its path.
std::string record_name(const ResultInput& in, size_t index);

// The outcome of a record's flags as the views name it: "passed", "failed", "not-open",
// "stopped" or "untested".
const char* record_outcome_word(uint16_t flags);
// How the run ended by the extension's run bits: "signal", "lost_drive", "to_its_end", or
// "did_not_end" where no bit is set (the tester was killed or its machine stopped); null
// without the extension.
const char* run_end_word(const Extension& ext);
// True when the extension says the run did not end (no run bit set).
bool run_did_not_end(const Extension& ext);
// The records not tested to their end: never tested, or stopped during their test.
size_t records_not_tested(const ResultInput& in);

// The reason of a failed record as the report gives it: "Not open" or the device message.
const char* record_reason_text(uint16_t flags);

// Lower-case hex of a SHA-256.
std::string sha256_hex(const std::array<uint8_t, SHA256_SIZE>& digest);

// The label or maker text of the header's volume descriptor: up to `width` bytes, to the first
// NUL, trailing blanks cut, as UTF-8 ("" for none).
std::string header_pvd_text(const ResultHeader& header, size_t pvd_offset, size_t width);

// The run of a view of one result file: `args` holds the file's name alone (else a usage line
// naming `option`), and what `make` gives goes to standard output. A result file without the
// extension is said once on standard error, and so is a `note` that `make` leaves. Returns the
// exit code: 0, or 1 with one line on standard error when the file cannot be read or the output
// cannot be written.
using ResultView = std::string (*)(const ResultInput& input, const std::string& file,
                                   std::string* note);
int result_view_command(const std::vector<std::string>& args, const char* option, ResultView make);
