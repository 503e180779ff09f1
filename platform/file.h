// File handles of the host: POSIX descriptors, -1 for a failed open. Reads go through a read-ahead
// buffer so that record-sized reads cost no system call each, while positions stay exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Opens an existing file for reading; a folder counts as a file that cannot be opened. A FIFO is
// opened without waiting for its writer; the wait for its first bytes ends on a cancel key (-1,
// errno EINTR).
int file_open_read(const char* path);
// Opens an existing file for reading and writing (a tester rewriting records).
int file_open_rw(const char* path);
// Creates or truncates a file for reading and writing, permissions 0666 less the umask.
int file_create(const char* path);
// Reads up to n bytes; fewer only at the end of the file or on an error. Returns the count.
size_t file_read(int fd, void* buf, size_t n);
// Moves the logical position (whence: SEEK_SET, SEEK_CUR, SEEK_END); returns it, or -1.
int64_t file_seek(int fd, int64_t offset, int whence);
// Writes all n bytes at the logical position; false on any failure.
bool file_write(int fd, const void* buf, size_t n);
int file_close(int fd);

// Opens the log for appending (creating it when missing, never truncating) and holds an
// exclusive advisory lock on it until file_close. On failure returns -1 and sets *err to errno;
// *err is EINTR when a cancel key ended the wait for the lock. A FIFO is written to its reader:
// ENXIO at once when it has none.
int file_open_log(const char* path, int* err);
// Takes an exclusive advisory lock on an open file without waiting; it ends when the file is
// closed. 0 when held (or where the filesystem keeps no locks), EWOULDBLOCK when another open
// file holds it, else the errno.
int file_lock_now(int fd);
// Appends all n bytes at the end of an O_APPEND file; false with *err set on failure (EINTR
// when a cancel key ended a write that waited).
bool file_append(int fd, const void* buf, size_t n, int* err);
// Closes a file and reports a deferred write error (*err set) as false.
bool file_close_checked(int fd, int* err);
const char* file_error_text(int err);

// Reads the whole file at `path` into *out (replacing what it held); false with *err set when it
// cannot be opened or a read fails.
bool file_read_whole(const char* path, std::vector<uint8_t>* out, int* err);

// Cuts the file to `size` bytes; false with *err set on failure.
bool file_truncate(int fd, int64_t size, int* err);
// Writes the file's data to the device; false with *err set on failure.
bool file_sync(int fd, int* err);
// Writes all n bytes at `offset` without moving the position (safe beside another thread's use of
// the file, as long as the two never touch the same bytes); false with *err set on failure.
bool file_write_at(int fd, const void* buf, size_t n, int64_t offset, int* err);

// Gathers the writes to `fd` (appends in order, such as records) and writes them in one go at
// file_flush, when 64 KiB are gathered, or before any other use of the file. Their errors show at
// file_flush (or file_close_checked), not at file_write. One file at a time; not with
// file_write_at.
void file_gather(int fd);
bool file_flush(int fd, int* err);
// Writes what is gathered and ends gathering; an error still shows at the next file_flush.
void file_gather_end(int fd);
