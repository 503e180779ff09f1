// A result file read whole for the views that are not the report (JSON, checksum list,
// comparison): the header, every record and the extension, from a plain or a compressed file.
#pragma once

#include "result/extension.h"
#include "result/result_file.h"

#include <string>
#include <vector>

struct ResultInput {
    ResultHeader header{};           // a short file fills only its start; the rest is zero
    std::vector<FileRecord> records; // in file order, paths as stored ("?:\..."), no links
    Extension ext;                   // present only when whole
};

// Reads `path` into `out`. False with a one-line reason in `*why` when the file cannot be opened
// or unpacked or is not of version 1.
bool result_input_read(const char* path, ResultInput& out, std::string* why);

// The extension of an open result file that stands right after its header, read without moving
// it. A file that cannot seek (a pipe) has none.
Extension result_extension_at(int fd);

// The extension's file entry of record `index`, or null: no extension, or the entry names
// another record.
const ExtFile* result_ext_file(const Extension& ext, size_t index, int32_t number);

// The record's stored path up to its NUL, at most its 80 bytes (code page 437).
std::string record_path_text(const FileRecord& rec);

// The name of record `index` below the disc's root, UTF-8 with '/' between folders: the
// extension's full name where one is given, else the stored path without its drive ("?:\") and
// with '/' for '\'.
std::string record_name(const ResultInput& in, size_t index);
