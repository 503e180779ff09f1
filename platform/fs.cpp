/*
 * Wraps POSIX calls for creating, renaming, removing, testing and listing directory entries, and
 * translates between Unix times and packed DOS time and date words. Failures come back as false,
 * -1 or an empty result. The stamp functions work in the process's local time zone, and the two
 * that touch files build on the two that only convert, so both follow the same rules for ranges
 * and rounding.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int fs_create_new(const char* path) {
    // O_EXCL alone already refuses a final link; O_NOFOLLOW says so once more.
    return open_retry(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// The template must end in "XXXXXX"; those characters are overwritten in place, so on success the
// caller's string holds the real name.
int fs_create_unique(std::string& name_template) {
    // mkstemp opens with O_EXCL, so it never follows a link either; it gives mode 0600, which the
    // final file keeps as the owner's alone until it is renamed into place.
    int fd = mkostemp(name_template.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the file gets mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

// An existing file at `to` is replaced in one step; a move to another filesystem fails.
bool fs_rename(const char* from, const char* to) {
    return rename(from, to) == 0;
}
bool fs_unlink(const char* path) {
    return unlink(path) == 0;
}
bool fs_rmdir(const char* path) {
    return rmdir(path) == 0;
}

// Does not follow a link, so a dangling link exists here, while fs_is_regular_file looks at the
// link's target.
bool fs_entry_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool fs_is_regular_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Names come in the order of readdir, unsorted. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> fs_list_dir(const char* path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    if (!dir) return names;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string fs_make_private_dir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) return ""; // mkdtemp makes it with mode 0700
    return tmpl;
}

int64_t dos_stamp_to_time(uint16_t dos_time, uint16_t dos_date) {
    // Time word: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours. Date word: bits 0-4 day,
    // 5-8 month, 9-15 years since 1980.
    struct tm tm {};
    tm.tm_sec = (dos_time & 0x1F) * 2;
    tm.tm_min = (dos_time >> 5) & 0x3F;
    tm.tm_hour = dos_time >> 11;
    tm.tm_mday = dos_date & 0x1F;
    tm.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
    tm.tm_year = (dos_date >> 9) + 80;
    // Lets mktime decide whether daylight saving applies. It also normalises fields out of range:
    // a date word of 0 means day 0 of month 0 and becomes 30 November 1979.
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

void time_to_dos_stamp(int64_t unix_time, uint16_t* dos_time, uint16_t* dos_date) {
    time_t t = time_t(unix_time);
    struct tm tm {};
    localtime_r(&t, &tm);
    // Earlier years do not fit the date word and become 1 January 1980, 00:00:00.
    if (tm.tm_year < 80) {
        *dos_time = 0;
        *dos_date = (1 << 5) | 1;
        return;
    }
    // Seven bits of year end at 1980 + 127 = 2107; later times become its last stamp, 31 December
    // 23:59:58.
    if (tm.tm_year > 207) {
        *dos_time = uint16_t((23 << 11) | (59 << 5) | 29);
        *dos_date = uint16_t((127 << 9) | (12 << 5) | 31);
        return;
    }
    *dos_time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    *dos_date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Call this after the last write to `fd`, since a later write sets the modification time anew. The
// access time becomes the current time.
bool fs_set_dos_stamp(int fd, uint16_t dos_time, uint16_t dos_date) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = time_t(dos_stamp_to_time(dos_time, dos_date));
    times[1].tv_nsec = 0;
    return futimens(fd, times) == 0;
}

bool fs_dos_stamp_of(const char* path, uint16_t* dos_time, uint16_t* dos_date) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    time_to_dos_stamp(int64_t(st.st_mtime), dos_time, dos_date);
    return true;
}
