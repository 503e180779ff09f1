/*
 * Moves 96-byte records between an open result file and two static records, one for reading and
 * one for appending, by way of record_decode and record_encode. record_next notes the offset it
 * reads from, and record_rewrite seeks back to that offset, so a rewrite needs a preceding read on
 * the same handle. Both writing functions end in write_record, whose result stays in writeError
 * until the next write replaces it.
 */
#include "result/record.h"

#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

char cd_drive_letter = '\0';

namespace {

int32_t recordCounter = 1;
bool writerFirstCall = true;
FileRecord writeRecord{};
bool readerFirstCall = true;
FileRecord readRecord{};
uint8_t readBytes[RECORD_SIZE]; // the bytes behind readRecord, a short read's included
int64_t lastReadOffset = 0;
int writeError = 0;

void write_record(const FileRecord& rec, int handle) {
    uint8_t bytes[RECORD_SIZE];
    record_encode(rec, bytes);
    // Cleared first, so that a failed write that sets no errno is reported as EIO and not as some
    // older error.
    errno = 0;
    writeError = file_write(handle, bytes, RECORD_SIZE) ? 0 : (errno ? errno : EIO);
}

} // namespace

FileRecord* record_next(FileRecord* prev, int handle) {
    if (handle == 0) {
        readerFirstCall = true;
        return nullptr;
    }
    // Following a link leaves the reader reset, so a whole chain in memory can be walked. The
    // first `prev` without a link switches to the file until handle 0 comes. `prev` must not be
    // null while the reader is reset.
    if (readerFirstCall) {
        if (prev->link) return prev->link;
        readerFirstCall = false;
    }
    lastReadOffset = file_seek(handle, 0, SEEK_CUR);
    size_t got = file_read(handle, readBytes, RECORD_SIZE);
    record_decode(readBytes, readRecord);
    if (got < RECORD_SIZE || readRecord.marker != RECORD_MARKER) return nullptr;
    readRecord.path[0] = cd_drive_letter;
    readRecord.link = nullptr;
    return &readRecord;
}

void record_append(FileRecord* rec, const char* dir, uint16_t dirLen, const char* name,
                   int32_t size, int handle) {
    if (writerFirstCall) {
        writerFirstCall = false;
        rec->link = nullptr;
    }
    writeRecord.number = recordCounter++;
    writeRecord.link = nullptr;
    writeRecord.size = size;

    std::string path(dir);
    if (!path.empty()) path[0] = '?';
    if (dirLen == 0 || dirLen > path.size() || path[dirLen - 1] != '\\') {
        path.resize(dirLen < path.size() ? dirLen : path.size());
        path += '\\';
    }
    path += name;
    std::memset(writeRecord.path, 0, RECORD_PATH_SIZE);
    // At most 79 bytes are copied over the zeroed field, so the stored path keeps a NUL at its
    // end.
    std::memcpy(writeRecord.path, path.data(), std::min(path.size(), RECORD_PATH_SIZE - 1));

    writeRecord.marker = RECORD_MARKER;
    write_record(writeRecord, handle);
}

void record_rewrite(FileRecord* rec, int handle) {
    if (rec != &readRecord) return;
    // Takes out the drive letter that record_next put in, so that the file keeps the neutral '?'
    // that record_append stores.
    readRecord.path[0] = '?';
    file_seek(handle, lastReadOffset, SEEK_SET);
    write_record(readRecord, handle);
}

int record_write_error() {
    return writeError;
}
