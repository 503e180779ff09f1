// faultfs: a FUSE file system that shows a folder or an image file and fails the operations its
// rules name, so that the tester's tests meet disc faults through the kernel.
//
//   faultfs [--log FILE] BACKING MOUNTPOINT RULES
//
// A folder BACKING is shown read and write; a regular file BACKING (an image) is shown as the
// one file of a read-only mount, under its own name. Attribute and entry timeouts are 0 and every
// open file uses direct I/O, so each stat, lookup and read reaches faultfs. SIGTERM and SIGINT
// unmount and exit 0.
//
// RULES is re-read whenever its inode, size or times change (replace it with rename); a missing
// or empty file means no faults. One rule a line, "#" lines and empty lines ignored, PATH as seen
// from the mount ("/DATA/BIG.DAT"; "/NAME" for an image's one file):
//   eio PATH OFFSET LENGTH [ERRNO]
//                             a read overlapping [OFFSET, OFFSET+LENGTH) fails with EIO, or with
//                             the errno of that number; a read that starts before OFFSET first
//                             returns the bytes before it
//   short PATH LENGTH         PATH reads as if it ended at LENGTH; stat shows its real size
//   eacces PATH               opening PATH fails with EACCES
//   lost PATH SECONDS [NEW]   the first read of PATH fails with ENOMEDIUM, and so does every
//                             operation for SECONDS (-1: for good); replacing the rules file
//                             also ends the period. Then the mount shows NEW in place of BACKING:
//                             an image's open file reads NEW from then on, like a drive's device;
//                             a folder's files opened before the change fail with ESTALE.
//   lostat PATH OFFSET SECONDS [NEW]
//                             the same, from the first read of PATH that covers byte OFFSET (a
//                             file's data inside an image)
//   slow PATH MILLISECONDS    every read of PATH first sleeps; a read interrupted meanwhile (a
//                             signal caught by the reader) fails with EINTR
//   rate PATH BYTES           PATH reads at BYTES a second, one read at a time, like a slow
//                             drive: a read sleeps for its size first and no interrupt ends it
//   hold PATH OFFSET          a read of PATH that covers byte OFFSET logs "hold PATH OFFSET
//                             SIZE" as it starts and then waits until the rules no longer
//                             hold it (a test knows a read is under way, acts, lets it go)
//   nospace BYTES             writes stop with ENOSPC once BYTES were written since the load;
//                             the write that crosses the limit writes what fits
// The rules' state (a lost rule's one fault, the bytes written) starts afresh at each load.
//
// --log FILE appends "open PATH" for each open and "read PATH OFFSET SIZE RESULT" for each
// read (RESULT the byte count or -errno). A FIFO's open never reaches faultfs: the kernel's pipe
// code serves it.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class RuleKind { eio, short_end, eacces, lost, slow, rate, hold, nospace };

struct Rule {
    RuleKind kind;
    std::string path;
    int64_t offset = -1;      // eio, hold; lost: the byte its read covers (-1: any read)
    int error = EIO;          // eio: the errno its reads fail with
    int64_t length = 0;       // eio, short: bytes; lost: seconds; slow: milliseconds; rate: bytes a
                              // second; nospace: bytes
    std::string next_backing; // lost
    bool fired = false;       // lost: its one read has failed
};

// What identifies one version of the rules file.
struct RulesStamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const RulesStamp& o) const {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct OpenFile {
    int fd = -1;
    std::string path;    // as seen from the mount when opened
    uint64_t generation; // the backing it belongs to
};

struct OpenDir {
    DIR* dir = nullptr;
    uint64_t generation;
};

// The whole state of the mount; every operation holds `lock` but while a slow rule sleeps.
struct {
    std::mutex lock;
    std::string backing; // the folder or image shown now
    bool image = false;
    std::string image_path; // "/NAME" of an image's one file
    std::string rules_path;
    RulesStamp stamp;
    std::vector<Rule> rules;
    int64_t written = 0; // through the mount since the rules were loaded
    bool lost = false;
    bool lost_for_good = false;
    Clock::time_point lost_until;
    std::string lost_next_backing;
    uint64_t generation = 0; // backing changes so far
    int log_fd = -1;
    fuse_session* session = nullptr; // asked by sleeping reads whether faultfs is stopping
    // Still open when the mount goes: freed at the end.
    std::set<OpenFile*> open_files;
    std::set<OpenDir*> open_dirs;
} drive;

bool parse_int(const std::string& text, int64_t& value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end;
}

// One rule line; false when it is not one.
bool parse_rule(const std::string& line, Rule& rule) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return false;
    const std::string& kind = w[0];
    if (kind == "nospace") {
        rule.kind = RuleKind::nospace;
        return w.size() == 2 && parse_int(w[1], rule.length) && rule.length >= 0;
    }
    if (w.size() < 2 || w[1].empty() || w[1][0] != '/') return false;
    rule.path = w[1];
    if (kind == "eio") {
        rule.kind = RuleKind::eio;
        int64_t error = EIO;
        if (w.size() == 5 && !(parse_int(w[4], error) && error > 0 && error < 4096)) return false;
        rule.error = int(error);
        return (w.size() == 4 || w.size() == 5) && parse_int(w[2], rule.offset) &&
               parse_int(w[3], rule.length) && rule.offset >= 0 && rule.length > 0;
    }
    if (kind == "short") {
        rule.kind = RuleKind::short_end;
        return w.size() == 3 && parse_int(w[2], rule.length) && rule.length >= 0;
    }
    if (kind == "eacces") {
        rule.kind = RuleKind::eacces;
        return w.size() == 2;
    }
    if (kind == "lost" || kind == "lostat") {
        rule.kind = RuleKind::lost;
        size_t at = 2;
        if (kind == "lostat" &&
            (w.size() < 3 || !parse_int(w[at++], rule.offset) || rule.offset < 0))
            return false;
        if (w.size() == at + 2) rule.next_backing = std::filesystem::absolute(w[at + 1]).string();
        return (w.size() == at + 1 || w.size() == at + 2) && parse_int(w[at], rule.length) &&
               rule.length >= -1;
    }
    if (kind == "slow") {
        rule.kind = RuleKind::slow;
        return w.size() == 3 && parse_int(w[2], rule.length) && rule.length >= 0;
    }
    if (kind == "hold") {
        rule.kind = RuleKind::hold;
        return w.size() == 3 && parse_int(w[2], rule.offset) && rule.offset >= 0;
    }
    if (kind == "rate") {
        rule.kind = RuleKind::rate;
        return w.size() == 3 && parse_int(w[2], rule.length) && rule.length > 0;
    }
    return false;
}

void end_lost() {
    drive.lost = false;
    if (!drive.lost_next_backing.empty()) {
        drive.backing = drive.lost_next_backing;
        drive.lost_next_backing.clear();
        ++drive.generation;
    }
}

void load_rules_if_changed() {
    RulesStamp now;
    struct stat st;
    if (stat(drive.rules_path.c_str(), &st) == 0) {
        now = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    if (now == drive.stamp) return;
    drive.stamp = now;
    drive.rules.clear();
    drive.written = 0;
    if (drive.lost) end_lost(); // a test that replaces the rules brings the drive back
    if (!now.present) return;
    std::ifstream in(drive.rules_path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        Rule rule;
        if (parse_rule(line, rule))
            drive.rules.push_back(rule);
        else
            fprintf(stderr, "faultfs: %s:%d: bad rule: %s\n", drive.rules_path.c_str(), number,
                    line.c_str());
    }
}

// The start of every operation, under the lock: the rules up to date, and the drive there.
int enter() {
    load_rules_if_changed();
    if (drive.lost) {
        if (drive.lost_for_good || Clock::now() < drive.lost_until) return -ENOMEDIUM;
        end_lost();
    }
    return 0;
}

const Rule* find_rule(RuleKind kind, const std::string& path) {
    for (const Rule& r : drive.rules)
        if (r.kind == kind && r.path == path) return &r;
    return nullptr;
}

void log_line(const std::string& line) {
    if (drive.log_fd < 0) return;
    std::string text = line + "\n";
    if (write(drive.log_fd, text.data(), text.size()) < 0) {
        // A test that cannot log sees it in the missing lines.
    }
}

// The backing path of a path in the mount. Image: only "/" and the one file exist.
int real_path(const char* path, std::string& out) {
    if (!drive.image) {
        out = drive.backing + path;
        return 0;
    }
    if (drive.image_path == path) {
        out = drive.backing;
        return 0;
    }
    return std::strcmp(path, "/") == 0 ? -EISDIR : -ENOENT;
}

int fail(int result) {
    return result < 0 ? -errno : result;
}

OpenFile* open_file(fuse_file_info* fi) {
    return reinterpret_cast<OpenFile*>(fi->fh);
}

// An open file of the backing shown now: an image's is opened again on the new image.
int follow_backing(OpenFile& f) {
    if (f.generation == drive.generation) return 0;
    if (!drive.image) return -ESTALE;
    int fd = open(drive.backing.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    close(f.fd);
    f.fd = fd;
    f.generation = drive.generation;
    return 0;
}

// --- attributes and names

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    if (fi && fi->fh) {
        OpenFile* f = open_file(fi);
        if (int e = follow_backing(*f)) return e;
        if (fstat(f->fd, st) != 0) return -errno;
    } else if (drive.image && std::strcmp(path, "/") == 0) {
        struct stat backing;
        if (stat(drive.backing.c_str(), &backing) != 0) return -errno;
        *st = {};
        st->st_ino = 1;
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_uid = backing.st_uid;
        st->st_gid = backing.st_gid;
        st->st_atim = backing.st_atim;
        st->st_mtim = backing.st_mtim;
        st->st_ctim = backing.st_ctim;
        return 0;
    } else {
        std::string real;
        if (int e = real_path(path, real)) return e;
        if (lstat(real.c_str(), st) != 0) return -errno;
    }
    if (drive.image) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
    }
    return 0;
}

int fs_readlink(const char* path, char* buf, size_t size) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    std::string real;
    if (int e = real_path(path, real)) return e;
    ssize_t n = readlink(real.c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_statfs(const char*, struct statvfs* st) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    return fail(statvfs(drive.backing.c_str(), st));
}

// The folder operations that change names or attributes: one system call on the backing path.
template <class Call> int on_real_path(const char* path, Call call) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    if (drive.image) return -EROFS;
    return fail(call((drive.backing + path).c_str()));
}

int fs_mknod(const char* path, mode_t mode, dev_t rdev) {
    return on_real_path(path, [&](const char* p) { return mknod(p, mode, rdev); });
}
int fs_mkdir(const char* path, mode_t mode) {
    return on_real_path(path, [&](const char* p) { return mkdir(p, mode); });
}
int fs_unlink(const char* path) {
    return on_real_path(path, ::unlink);
}
int fs_rmdir(const char* path) {
    return on_real_path(path, ::rmdir);
}
int fs_symlink(const char* target, const char* path) {
    return on_real_path(path, [&](const char* p) { return symlink(target, p); });
}
int fs_rename(const char* from, const char* to, unsigned int flags) {
    return on_real_path(to, [&](const char* p) {
        return renameat2(AT_FDCWD, (drive.backing + from).c_str(), AT_FDCWD, p, flags);
    });
}
int fs_link(const char* from, const char* to) {
    return on_real_path(to, [&](const char* p) { return link((drive.backing + from).c_str(), p); });
}
// The same for an open file's descriptor.
template <class Call> int on_open_file(fuse_file_info* fi, Call call) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    OpenFile* f = open_file(fi);
    if (int e = follow_backing(*f)) return e;
    return fail(call(f->fd));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi && fi->fh) return on_open_file(fi, [&](int fd) { return fchmod(fd, mode); });
    return on_real_path(path, [&](const char* p) { return chmod(p, mode); });
}
int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi && fi->fh) return on_open_file(fi, [&](int fd) { return fchown(fd, uid, gid); });
    return on_real_path(path, [&](const char* p) { return lchown(p, uid, gid); });
}
int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi && fi->fh) return on_open_file(fi, [&](int fd) { return ftruncate(fd, size); });
    return on_real_path(path, [&](const char* p) { return truncate(p, size); });
}
int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (fi && fi->fh) return on_open_file(fi, [&](int fd) { return futimens(fd, tv); });
    return on_real_path(
        path, [&](const char* p) { return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW); });
}

// --- files

int open_backing(const char* path, fuse_file_info* fi, bool create, mode_t mode) {
    std::lock_guard hold(drive.lock);
    log_line(std::string("open ") + path);
    if (int e = enter()) return e;
    if (find_rule(RuleKind::eacces, path)) return -EACCES;
    std::string real;
    if (int e = real_path(path, real)) return e;
    if (drive.image && (create || (fi->flags & O_ACCMODE) != O_RDONLY)) return -EROFS;
    int fd = create ? open(real.c_str(), fi->flags | O_CREAT, mode) : open(real.c_str(), fi->flags);
    if (fd < 0) return -errno;
    OpenFile* f = new OpenFile{fd, path, drive.generation};
    drive.open_files.insert(f);
    fi->fh = reinterpret_cast<uint64_t>(f);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    return open_backing(path, fi, false, 0);
}
int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return open_backing(path, fi, true, mode);
}

// Sleeps `ms` milliseconds, less when faultfs is told to stop (the unmount waits for every
// read); false when the kernel passes on an interrupt of the read and `interruptible`.
bool slow_sleep(int64_t ms, bool interruptible = true) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until && !fuse_session_exited(drive.session)) {
        if (interruptible && fuse_interrupted()) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
    }
    return true;
}

// Whole bytes from the backing, short only at its end.
ssize_t read_fully(int fd, char* buf, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buf + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

// What the rules make of a read of [offset, offset+size): a byte count to read, or -errno.
int64_t plan_read(OpenFile& f, size_t size, off_t offset) {
    if (int e = enter()) return e;
    if (int e = follow_backing(f)) return e;
    for (Rule& r : drive.rules) {
        if (r.kind != RuleKind::lost || r.path != f.path || r.fired) continue;
        if (r.offset >= 0 && (r.offset < offset || r.offset >= offset + int64_t(size))) continue;
        r.fired = true;
        drive.lost = true;
        drive.lost_for_good = r.length < 0;
        drive.lost_until = Clock::now() + std::chrono::seconds(std::max<int64_t>(r.length, 0));
        drive.lost_next_backing = r.next_backing;
        return -ENOMEDIUM;
    }
    int64_t end = offset + int64_t(size);
    for (const Rule& r : drive.rules) {
        if (r.path != f.path) continue;
        if (r.kind == RuleKind::short_end) end = std::min(end, std::max<int64_t>(r.length, offset));
        if (r.kind == RuleKind::eio && r.offset < end && r.offset + r.length > offset) {
            if (r.offset <= offset) return -r.error;
            end = r.offset; // the bytes before the bad range come first
        }
    }
    return end - offset;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    OpenFile* f = open_file(fi);
    std::unique_lock hold(drive.lock);
    load_rules_if_changed();
    bool interrupted = false;
    if (const Rule* slow = find_rule(RuleKind::slow, f->path); slow && !drive.lost) {
        int64_t ms = slow->length;
        hold.unlock();
        interrupted = !slow_sleep(ms);
        hold.lock();
    }
    if (const Rule* rate = find_rule(RuleKind::rate, f->path); rate && !drive.lost) {
        int64_t ms = int64_t(size) * 1000 / rate->length;
        hold.unlock();
        {
            static std::mutex one_read; // the drive reads one request at a time
            std::lock_guard busy(one_read);
            slow_sleep(ms, false);
        }
        hold.lock();
    }
    // Held while the rules hold it; they are looked at again every 10 ms.
    auto holding = [&] {
        for (const Rule& r : drive.rules)
            if (r.kind == RuleKind::hold && r.path == f->path && r.offset >= offset &&
                r.offset < offset + off_t(size))
                return true;
        return false;
    };
    if (holding()) {
        log_line("hold " + f->path + " " + std::to_string(offset) + " " + std::to_string(size));
        while (holding() && !fuse_session_exited(drive.session)) {
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            hold.lock();
            load_rules_if_changed();
        }
    }
    int64_t result = interrupted ? -EINTR : plan_read(*f, size, offset);
    if (result > 0) result = read_fully(f->fd, buf, size_t(result), offset);
    log_line("read " + f->path + " " + std::to_string(offset) + " " + std::to_string(size) + " " +
             std::to_string(result));
    return int(result);
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    OpenFile* f = open_file(fi);
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    if (int e = follow_backing(*f)) return e;
    for (const Rule& r : drive.rules) {
        if (r.kind != RuleKind::nospace) continue;
        int64_t room = r.length - drive.written;
        if (room <= 0 && size > 0) return -ENOSPC;
        size = size_t(std::min<int64_t>(int64_t(size), room));
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(f->fd, buf + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (done == 0) return -errno;
            break;
        }
        done += size_t(n);
    }
    drive.written += int64_t(done);
    return int(done);
}

int fs_flush(const char*, fuse_file_info*) {
    return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
    return on_open_file(fi, [&](int fd) { return datasync ? fdatasync(fd) : fsync(fd); });
}

int fs_release(const char*, fuse_file_info* fi) {
    OpenFile* f = open_file(fi);
    std::lock_guard hold(drive.lock);
    drive.open_files.erase(f);
    close(f->fd);
    delete f;
    return 0;
}

// --- folders

int fs_opendir(const char* path, fuse_file_info* fi) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    if (find_rule(RuleKind::eacces, path)) return -EACCES;
    DIR* dir = nullptr;
    if (!drive.image) {
        dir = opendir((drive.backing + path).c_str());
        if (!dir) return -errno;
    } else if (std::strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    OpenDir* d = new OpenDir{dir, drive.generation};
    drive.open_dirs.insert(d);
    fi->fh = reinterpret_cast<uint64_t>(d);
    return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    std::lock_guard hold(drive.lock);
    if (int e = enter()) return e;
    OpenDir* d = reinterpret_cast<OpenDir*>(fi->fh);
    if (d->generation != drive.generation) return -ESTALE;
    if (!d->dir) {
        // Entries need an inode: readers skip those with none.
        struct stat st {};
        st.st_ino = 1;
        st.st_mode = S_IFDIR;
        fill(buf, ".", &st, 0, fuse_fill_dir_flags(0));
        fill(buf, "..", &st, 0, fuse_fill_dir_flags(0));
        struct stat image;
        if (stat(drive.backing.c_str(), &image) != 0) return -errno;
        st.st_ino = image.st_ino;
        st.st_mode = S_IFREG;
        fill(buf, drive.image_path.c_str() + 1, &st, 0, fuse_fill_dir_flags(0));
        return 0;
    }
    rewinddir(d->dir);
    while (dirent* e = readdir(d->dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = mode_t(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
    }
    return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
    OpenDir* d = reinterpret_cast<OpenDir*>(fi->fh);
    std::lock_guard hold(drive.lock);
    drive.open_dirs.erase(d);
    if (d->dir) closedir(d->dir);
    delete d;
    return 0;
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing may be cached in the kernel: every lookup, stat and read must meet the rules.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->use_ino = 1;     // a folder's root inode tells one disc from another
    cfg->hard_remove = 1; // no hidden files left in the backing folder
    cfg->nullpath_ok = 1; // open files carry their own path
    return nullptr;
}

} // namespace

// libfuse keeps what it holds for files still open when the mount goes; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfuse3.so";
}

namespace {

int usage() {
    fprintf(stderr, "usage: faultfs [--log FILE] BACKING MOUNTPOINT RULES\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string log_path;
    if (args.size() >= 2 && args[0] == "--log") {
        log_path = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3) return usage();
    std::error_code ec;
    drive.backing = std::filesystem::absolute(args[0], ec).lexically_normal().string();
    while (drive.backing.size() > 1 && drive.backing.back() == '/') drive.backing.pop_back();
    drive.rules_path = std::filesystem::absolute(args[2], ec).string();
    const std::string& mountpoint = args[1];

    struct stat st;
    if (stat(drive.backing.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        fprintf(stderr, "faultfs: %s: not a folder or a file\n", args[0].c_str());
        return 1;
    }
    drive.image = S_ISREG(st.st_mode);
    if (drive.image)
        drive.image_path = "/" + std::filesystem::path(drive.backing).filename().string();
    if (!log_path.empty()) {
        drive.log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (drive.log_fd < 0) {
            fprintf(stderr, "faultfs: %s: %s\n", log_path.c_str(), strerror(errno));
            return 1;
        }
    }
    load_rules_if_changed();

    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.init = fs_init;
    ops.create = fs_create;
    ops.utimens = fs_utimens;

    std::string options = "fsname=faultfs,subtype=faultfs";
    if (drive.image) options += ",ro";
    std::vector<std::string> fuse_argv = {"faultfs", "-o", options};
    std::vector<char*> cargs;
    for (auto& a : fuse_argv) cargs.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(int(cargs.size()), cargs.data());
    fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (!fs) return 1;
    if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_session* session = fuse_get_session(fs);
    drive.session = session;
    fuse_set_signal_handlers(session);
    fuse_loop_mt(fs, 0);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&fargs);
    for (OpenFile* f : drive.open_files) {
        close(f->fd);
        delete f;
    }
    for (OpenDir* d : drive.open_dirs) {
        if (d->dir) closedir(d->dir);
        delete d;
    }
    if (drive.log_fd >= 0) close(drive.log_fd);
    return 0;
}
