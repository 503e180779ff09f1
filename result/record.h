// Record access on a result file: read the records one after another, append a record for a
// file found on the disc, and rewrite a record that was read. One reader and one writer state
// for the whole process; not reentrant.
#pragma once

#include "result/result_file.h"

#include <cstdint>

// The CD-ROM drive letter that record_next writes over the first character of every path.
// Shared with the CD-ROM services, whose start-up sets it; the report maker sets it to '?'.
extern char cd_drive_letter;

// Reads the next record from `handle` (standing at a record boundary) into the module's record
// and returns it, or null at the end of the records (end of file, a short piece, a wrong marker).
// Handle 0 resets the reader. While the reader is reset, a `prev` whose link is set is followed
// instead of reading.
FileRecord* record_next(FileRecord* prev, int handle);

// Appends a record for `name` in the directory made of the first `dirLen` characters of `dir`,
// numbered by the process-wide counter, at the handle's current position. The path is cut to
// the field's 79 characters.
void record_append(FileRecord* rec, const char* dir, uint16_t dirLen, const char* name,
                   int32_t size, int handle);

// Writes the record that record_next returned last back to where it was read. Any other record
// is left alone.
void record_rewrite(FileRecord* rec, int handle);

// The errno of the last record_append or record_rewrite whose write failed, 0 when it was written
// whole. A writer that must not lose records asks after each call.
int record_write_error();
