// The host side of the tester: folders listed without following links, files opened so that a
// FIFO or device never blocks, reads that keep their errno, where a file lies on its device,
// dropping pages from the page cache, and what a mount point is mounted from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

enum class EntryType { file, dir, link, fifo, socket, device, other };

struct TreeEntry {
    std::string name;
    EntryType type = EntryType::other;
    uint64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// What a path is, without following a last link: 0 and the entry's type, dev and inode, or an
// errno.
int tree_stat(const char* path, TreeEntry& out);

// What a path is with every link followed (`out.type` never link): 0, or an errno.
int tree_stat_target(const char* path, TreeEntry& out);
// The entry of an open descriptor.
int tree_stat_open(int fd, TreeEntry& out);

// Opens a folder for listing below it; -1 with errno set on failure.
int tree_open_root(const char* path);
// Lists the folder `rel` below `root_fd` ("" is the root itself); links are not followed. Returns
// 0, or the errno of the failure.
int tree_list(int root_fd, const std::string& rel, std::vector<TreeEntry>& out);
// Opens the regular file `rel` below `root_fd` for reading: no link followed, a FIFO or device put
// in its place never blocks the open and is refused. Returns the descriptor, or -errno.
int tree_open_file(int root_fd, const std::string& rel);

// Opens a file or device for reading; -errno on failure.
int host_open_read(const char* path);
// Reads up to n bytes at `offset`; the count (0 at the end), or -errno. An interrupted read that is
// no cancel is tried again.
ssize_t host_pread(int fd, void* buf, size_t n, uint64_t offset);
// Reads on from the current position; as host_pread.
ssize_t host_read(int fd, void* buf, size_t n);
void host_close(int fd);
// The size in bytes of the open file or block device; false when it cannot be told.
bool host_medium_size(int fd, uint64_t* bytes);
// The physical byte offset of the file's first extent on its device, when the filesystem tells.
bool host_physical_start(int fd, uint64_t* offset);
// Tells the kernel that the pages of [offset, offset+len) will not be needed again (len 0: to the
// end).
void host_drop_cache(int fd, uint64_t offset, uint64_t len);
// Tells the kernel the file will be read from start to end.
void host_sequential(int fd);

// The source of the mount whose mount point is `path` itself (a block device, an image file, or
// some other name); empty when `path` is no mount point. `fs_type`, when given, gets the mount's
// file system type ("iso9660", "udf").
std::string host_mount_source(const char* path, std::string* fs_type = nullptr);
// The real path, links resolved; empty on failure.
std::string host_real_path(const char* path);
// Sleeps about `ms` milliseconds; ends early on a cancel key.
void host_sleep_ms(int ms);
// Seconds since some fixed moment, not changed by clock setting.
double host_monotonic_seconds();
// Whether `path`, links followed, is a block device / a regular file.
bool host_is_block_device(const char* path);
bool host_is_regular_file(const char* path);
// Whether the descriptor is a terminal, and its width in columns (80 when it cannot tell).
bool host_is_terminal(int fd);
int host_terminal_width(int fd);
// Writes all bytes to a descriptor (standard error for the progress line), ignoring failures.
void host_write_all(int fd, const std::string& bytes);
// The local time of day now.
struct TimeOfDay {
    int hour, minute, second, hundredths;
};
TimeOfDay host_time_of_day();
// The time now as the result file's extension stores it, with the local time of day of the same
// moment.
struct WallClock {
    int64_t utc_seconds;    // since 1970-01-01 UTC
    int utc_offset_minutes; // of the local time, east of UTC
    TimeOfDay local;
};
WallClock host_wall_clock();
// A write past the file-size limit then fails with EFBIG instead of ending the process.
void host_ignore_file_size_signal();
