// The compressed result file: a 92-byte CompressedHeader (magic, stamp, stored name) followed by
// an LZW code stream, and unpack_file, which turns it back into the plain result file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// CompressedHeader offsets and sizes; integers little-endian.
constexpr size_t COMPRESSED_HEADER_SIZE = 92;
constexpr size_t CH_MAGIC = 0; // "ZEMB", no terminator
constexpr size_t CH_MAGIC_SIZE = 4;
constexpr size_t CH_SPARE = 4; // 3 bytes, not interpreted
constexpr size_t CH_SPARE_SIZE = 3;
constexpr size_t CH_FILE_TIME = 7; // MS-DOS time word
constexpr size_t CH_FILE_DATE = 9; // MS-DOS date word
constexpr size_t CH_FILE_NAME = 11;
constexpr size_t CH_FILE_NAME_SIZE = 81; // at most 80 characters and a NUL
constexpr char COMPRESSED_MAGIC[] = "ZEMB";

struct CompressedHeader {
    uint8_t bytes[COMPRESSED_HEADER_SIZE];
};

// The stored fields of a header, decoded.
struct CompressedInfo {
    uint16_t file_time = 0;
    uint16_t file_date = 0;
    std::string file_name;
};

enum class UnpackError {
    none = 0,
    // The compressed file cannot be opened, or the copy cannot be created.
    cannot_open,       // the compressed file cannot be opened for reading
    short_header,      // the file ends inside its 92-byte header
    name_unterminated, // no NUL inside the name field
    name_refused,      // empty, ".", "..", or holding a colon, a slash or a backslash
    cannot_create,     // the copy cannot be created (an entry of that name exists, no right...)
    no_memory,         // the decoder's tables cannot be obtained
    // The code stream cannot be decoded to its end code; the copy has been removed.
    string_too_long, // a code stands for more than 4000 bytes
    input_ended,     // the file ends before the end code
    write_failed,    // the copy cannot be written (a full disk) or its stamp cannot be set
};

// True for the errors that a run treats like a failed open (usage text, exit code 1); false for
// those of a code stream that cannot be decoded (exit code 1, no message).
bool unpack_error_is_open_failure(UnpackError e);
const char* unpack_error_text(UnpackError e);

// Whether the copy may replace an entry of the stored name.
enum class UnpackMode {
    create_new, // fails when the name exists in the folder (for a private folder)
    replace,    // writes a new file beside it and renames it over the old one when complete
};

// Reads a header's stored fields; the magic and the spare bytes are not looked at.
UnpackError compressed_header_read(const CompressedHeader& h, CompressedInfo* info);
// Builds a header with the magic, zero spare bytes, the stamp and the name (at most 80 bytes).
CompressedHeader compressed_header_make(const CompressedInfo& info);
// True for a name that unpack_file accepts.
bool stored_name_accepted(const std::string& name);

// Unpacks the compressed file `path` into the folder `dest_dir` under its stored name, with the
// stored stamp as its last-write time. On success *created_name (when given) is the name the copy
// got inside dest_dir. On any error nothing that this call created is left behind, and an entry
// of the stored name that existed before is untouched.
UnpackError unpack_file_to(const char* path, const char* dest_dir, UnpackMode mode,
                           std::string* created_name);
// The same into the current folder, replacing a file of the stored name: 0 when the code stream
// has been decoded to its end code, else 1.
int unpack_file(const char* path);

// A private folder for one run's copy, in $TMPDIR or /tmp; "" when it cannot be made.
std::string unpack_make_private_dir();
// Removes every entry of the private folder and then the folder itself.
bool unpack_remove_private_dir(const std::string& dir);

// A whole compressed file in memory: the header of `info`, then the code stream of data[0, n).
std::vector<uint8_t> compressed_pack(const CompressedInfo& info, const uint8_t* data, size_t n);
