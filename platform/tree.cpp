/*
 * Wraps Linux system calls for walking a folder tree, reading files and devices, and asking about
 * mounts, the terminal and the clock. A walk starts with the descriptor from tree_open_root;
 * tree_list and tree_open_file resolve their paths against it, and fill turns each stat result
 * into a TreeEntry. Errors travel in the return value: the tree_stat calls and tree_list give a
 * plain errno, while calls whose good result is a descriptor or a count give it negated. Opens,
 * reads and sleeps broken off by a signal resume unless interrupt_signal() reports a cancel.
 */
#include "platform/tree.h"

#include "platform/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

EntryType type_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::file;
    if (S_ISDIR(mode)) return EntryType::dir;
    if (S_ISLNK(mode)) return EntryType::link;
    if (S_ISFIFO(mode)) return EntryType::fifo;
    if (S_ISSOCK(mode)) return EntryType::socket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryType::device;
    return EntryType::other;
}

// Leaves e.name alone, so the caller supplies it. The size is 0 for anything but a regular file.
void fill(TreeEntry& e, const struct stat& st) {
    e.type = type_of(st.st_mode);
    e.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    e.dev = uint64_t(st.st_dev);
    e.ino = uint64_t(st.st_ino);
}

// After a cancel the loop stops with fd at -1 and errno still EINTR, which callers pass on as the
// failure.
int open_retry(int dirfd, const char* path, int flags) {
    int fd;
    do fd = openat(dirfd, path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR && !interrupt_signal());
    return fd;
}

// Mount info escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const char* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The first digit stops at 3 so that the value fits a byte (\377 is 255). For \040 the sum
        // is 0*64 + 4*8 + 0 = 32, a blank. A backslash without three such digits after it is
        // copied as it stands.
        if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

} // namespace

int tree_stat(const char* path, TreeEntry& out) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno;
    fill(out, st);
    return 0;
}

int tree_stat_target(const char* path, TreeEntry& out) {
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    fill(out, st);
    return 0;
}

int tree_stat_open(int fd, TreeEntry& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    fill(out, st);
    return 0;
}

int tree_open_root(const char* path) {
    return open_retry(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
}

int tree_list(int root_fd, const std::string& rel, std::vector<TreeEntry>& out) {
    out.clear();
    int fd =
        open_retry(root_fd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno;
    // On success the stream owns fd and closedir closes it; only when fdopendir fails must fd be
    // closed here.
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call. After an error, out keeps the entries read so far.
        errno = 0;
        struct dirent* de = readdir(d);
        if (!de) {
            err = errno;
            break;
        }
        if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
        TreeEntry e;
        e.name = de->d_name;
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing, or unreadable: shown as a file whose open will tell.
            e.type = EntryType::file;
        } else {
            fill(e, st);
        }
        out.push_back(std::move(e));
    }
    closedir(d);
    return err;
}

int tree_open_file(int root_fd, const std::string& rel) {
    int fd = open_retry(root_fd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NOFOLLOW reports a link in the last place as ELOOP; callers see it as a missing file.
    if (fd < 0) return errno == ELOOP ? -ENOENT : -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    // The type is checked on the open descriptor, so the file tested is the one that will be read,
    // whatever happens to the name meanwhile.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK was needed only for the open; the caller gets a descriptor with ordinary blocking
    // reads.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int host_open_read(const char* path) {
    int fd = open_retry(AT_FDCWD, path, O_RDONLY | O_NOCTTY);
    return fd < 0 ? -errno : fd;
}

ssize_t host_pread(int fd, void* buf, size_t n, uint64_t offset) {
    ssize_t got;
    do got = pread(fd, buf, n, off_t(offset));
    while (got < 0 && errno == EINTR && !interrupt_signal());
    return got < 0 ? -errno : got;
}

ssize_t host_read(int fd, void* buf, size_t n) {
    ssize_t got;
    do got = read(fd, buf, n);
    while (got < 0 && errno == EINTR && !interrupt_signal());
    return got < 0 ? -errno : got;
}

void host_close(int fd) {
    if (fd >= 0) close(fd);
}

bool host_physical_start(int fd, uint64_t* offset) {
    // struct fiemap ends in an array without a size of its own, so the buffer adds room for the
    // one extent asked for, aligned for the struct laid over it.
    alignas(struct fiemap) unsigned char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
    std::memset(buf, 0, sizeof buf);
    auto* fm = reinterpret_cast<struct fiemap*>(buf);
    fm->fm_start = 0;
    fm->fm_length = FIEMAP_MAX_OFFSET;
    fm->fm_extent_count = 1;
    // No mapped extent means the file has no data placed, as with an empty one.
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0) return false;
    const struct fiemap_extent& ext = fm->fm_extents[0];
    // With either flag set the extent has no usable address yet, so fe_physical must not be read.
    if (ext.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) return false;
    *offset = ext.fe_physical;
    return true;
}

void host_drop_cache(int fd, uint64_t offset, uint64_t len) {
    posix_fadvise(fd, off_t(offset), off_t(len), POSIX_FADV_DONTNEED);
}

void host_sequential(int fd) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::string host_mount_source(const char* path, std::string* fs_type) {
    // Mount points are listed as resolved paths, so the name is resolved before comparing.
    std::string want = host_real_path(path);
    if (want.empty()) return {};
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return {};
    std::string found;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    while ((len = getline(&line, &cap, f)) > 0) {
        std::vector<std::string> fields;
        const char* p = line;
        const char* end = line + len;
        while (p < end) {
            while (p < end && (*p == ' ' || *p == '\n')) ++p;
            const char* q = p;
            while (q < end && *q != ' ' && *q != '\n') ++q;
            // Unescaping comes after the split; done earlier, a blank inside a name would cut its
            // field in two.
            if (q > p) fields.push_back(unescape(p, size_t(q - p)));
            p = q;
        }
        // A root other than "/" means only a subfolder of the file system is mounted there, so the
        // line is passed over.
        if (fields.size() < 7 || fields[4] != want || fields[3] != "/") continue;
        // Optional fields vary in number, so the lone "-" is searched for from index 6. In "36 35
        // 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" it is at 7, the type at 8 and the source at
        // 9.
        for (size_t i = 6; i + 2 < fields.size(); ++i)
            if (fields[i] == "-") {
                found = fields[i + 2]; // the last mount on a point is the one seen
                if (fs_type) *fs_type = fields[i + 1];
                break;
            }
    }
    std::free(line);
    std::fclose(f);
    return found;
}

std::string host_real_path(const char* path) {
    char* real = realpath(path, nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

void host_sleep_ms(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into ts, so a
    // resumed sleep does not start over.
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !interrupt_signal()) {
    }
}

double host_monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool host_medium_size(int fd, uint64_t* bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // st_size does not give a block device's capacity, so the driver is asked.
    if (S_ISBLK(st.st_mode)) return ioctl(fd, BLKGETSIZE64, bytes) == 0;
    *bytes = uint64_t(st.st_size);
    return S_ISREG(st.st_mode);
}

bool host_is_block_device(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

bool host_is_regular_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool host_is_terminal(int fd) {
    return isatty(fd) == 1;
}

int host_terminal_width(int fd) {
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void host_write_all(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        // Unlike the reads, this retries even after a cancel, so a message printed then still
        // comes out whole.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        p += put;
        n -= size_t(put);
    }
}

WallClock host_wall_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // All fields derive from the single clock reading, so they cannot straddle a tick. tm_gmtoff
    // is in seconds: 19800 gives 330 minutes. Hundredths are cut, not rounded: 987654321 ns gives
    // 98.
    return {int64_t(ts.tv_sec),
            int(tm.tm_gmtoff / 60),
            {tm.tm_hour, tm.tm_min, tm.tm_sec, int(ts.tv_nsec / 10000000L)}};
}

TimeOfDay host_time_of_day() {
    return host_wall_clock().local;
}

void host_ignore_file_size_signal() {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGXFSZ, &ign, nullptr);
}
