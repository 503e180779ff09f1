#include "platform/file.h"

#include "platform/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t READ_AHEAD_SIZE = 64 * 1024;

// One read-ahead slot: the file that was read last. Its OS position is ahead of the logical
// position by the bytes still buffered.
struct ReadAhead {
    int fd = -1;
    std::vector<unsigned char> buf;
    size_t pos = 0;
    size_t len = 0;
    int64_t os_pos = 0;
};
ReadAhead slot;

// Writes all n bytes, at `at` (pwrite, the position stays) or, when `at` is negative, at the
// position. On failure *err is the errno (ENOSPC for a write that wrote nothing).
bool put_all(int fd, const char* p, size_t n, int64_t at, int* err) {
    while (n > 0) {
        ssize_t put = at < 0 ? write(fd, p, n) : pwrite(fd, p, n, at);
        if (put < 0 && errno == EINTR && !interrupt_signal()) continue;
        if (put <= 0) {
            *err = put < 0 ? errno : ENOSPC;
            return false;
        }
        p += put;
        n -= size_t(put);
        if (at >= 0) at += put;
    }
    return true;
}

// One gathering file: its writes are collected and written in one go by file_flush. A write
// error is kept for the next file_flush.
struct Gather {
    int fd = -1;
    std::vector<char> buf;
    int err = 0;
};
Gather gather;
constexpr size_t GATHER_SIZE = 64 * 1024;

void gather_write_out() {
    if (gather.err == 0) put_all(gather.fd, gather.buf.data(), gather.buf.size(), -1, &gather.err);
    gather.buf.clear();
}

// Any other use of the gathering file sees its bytes written first.
void gather_settle(int fd) {
    if (fd >= 0 && fd == gather.fd) gather_write_out();
}

// A handle about to close: its gathered bytes are written (their error kept for the caller) and
// its read-ahead forgotten, since the number may come back with the next open.
int forget(int fd) {
    int err = 0;
    if (fd >= 0 && fd == gather.fd) {
        gather_write_out();
        err = gather.err;
        gather.fd = -1;
        gather.err = 0;
    }
    if (fd >= 0 && fd == slot.fd) {
        slot.fd = -1;
        slot.pos = slot.len = 0;
    }
    return err;
}

// Gives the OS position back to the logical one and forgets the buffered bytes.
void slot_release() {
    if (slot.fd < 0) return;
    if (slot.len > slot.pos) lseek(slot.fd, slot.os_pos - int64_t(slot.len - slot.pos), SEEK_SET);
    slot.fd = -1;
    slot.pos = slot.len = 0;
}

// A read that a signal interrupts is tried again, unless the signal was a cancel key: then the
// read ends like the end of the file, so that a run blocked on a slow input can finish.
ssize_t read_retry(int fd, void* buf, size_t n) {
    ssize_t got;
    do got = read(fd, buf, n);
    while (got < 0 && errno == EINTR && !interrupt_signal());
    return got;
}

// Waits until a FIFO has bytes to read or its writer has gone. The cancel signals are blocked
// between the look at the flag and the wait, and ppoll lets them in only while it waits, so that a
// cancel ends the wait whenever it comes. False (errno EINTR) when a cancel ended it.
bool fifo_wait_readable(int fd) {
    sigset_t cancel, before;
    sigemptyset(&cancel);
    sigaddset(&cancel, SIGINT);
    sigaddset(&cancel, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &cancel, &before);
    struct pollfd p = {fd, POLLIN, 0};
    int ready = 0;
    while (!interrupt_signal() && ready <= 0) {
        ready = ppoll(&p, 1, nullptr, &before);
        if (ready < 0 && errno != EINTR) break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (interrupt_signal()) {
        errno = EINTR;
        return false;
    }
    return true;
}

// Opens `path`. A read-only open never waits in open() itself: a FIFO without a writer would hold
// it for ever, deaf to the cancel keys. It opens at once instead, waits in fifo_wait_readable,
// and reads block again from then on.
int open_regular(const char* path, int flags, mode_t mode = 0) {
    bool read_only = (flags & O_ACCMODE) == O_RDONLY;
    int fd;
    do fd = open(path, flags | O_CLOEXEC | (read_only ? O_NONBLOCK : 0), mode);
    while (fd < 0 && errno == EINTR && !interrupt_signal());
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if (read_only) {
        if (S_ISFIFO(st.st_mode) && !fifo_wait_readable(fd)) {
            close(fd);
            errno = EINTR;
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

extern "C" void on_wake(int) {}

// Waits for the lock. A cancel that comes in the moment before flock() begins would not end it,
// so a timer wakes the wait every 100 ms to look at the cancel flag again.
int lock_waiting(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    struct sigaction wake = {}, old_action;
    wake.sa_handler = on_wake;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, &old_action); // no SA_RESTART: the timer ends flock() with EINTR
    struct itimerval every = {{0, 100000}, {0, 100000}}, off = {}, old_timer;
    setitimer(ITIMER_REAL, &every, &old_timer);
    int err = 0;
    while (!interrupt_signal() && flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    setitimer(ITIMER_REAL, &old_timer, nullptr);
    return err ? err : interrupt_signal() ? EINTR : 0;
}

} // namespace

int file_open_read(const char* path) {
    return open_regular(path, O_RDONLY);
}
int file_open_rw(const char* path) {
    return open_regular(path, O_RDWR);
}
int file_create(const char* path) {
    return open_regular(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

size_t file_read(int fd, void* out, size_t n) {
    gather_settle(fd);
    if (fd == slot.fd && slot.len - slot.pos >= n) { // the common case: already buffered
        std::memcpy(out, slot.buf.data() + slot.pos, n);
        slot.pos += n;
        return n;
    }
    if (fd < 0) return 0;
    if (slot.fd != fd) {
        slot_release();
        off_t now = lseek(fd, 0, SEEK_CUR);
        if (now < 0) { // not seekable: read straight through
            size_t done = 0;
            while (done < n) {
                ssize_t got = read_retry(fd, static_cast<char*>(out) + done, n - done);
                if (got <= 0) break;
                done += size_t(got);
            }
            return done;
        }
        slot.fd = fd;
        slot.os_pos = now;
        slot.pos = slot.len = 0;
        if (slot.buf.empty()) slot.buf.resize(READ_AHEAD_SIZE);
    }
    auto* dst = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < n) {
        if (slot.pos == slot.len) {
            size_t want = n - done;
            if (want >= READ_AHEAD_SIZE) { // a large read skips the buffer
                ssize_t got = read_retry(fd, dst + done, want);
                if (got <= 0) break;
                slot.os_pos += got;
                done += size_t(got);
                continue;
            }
            ssize_t got = read_retry(fd, slot.buf.data(), READ_AHEAD_SIZE);
            if (got <= 0) break;
            slot.os_pos += got;
            slot.pos = 0;
            slot.len = size_t(got);
        }
        size_t take = slot.len - slot.pos;
        if (take > n - done) take = n - done;
        std::memcpy(dst + done, slot.buf.data() + slot.pos, take);
        slot.pos += take;
        done += take;
    }
    return done;
}

int64_t file_seek(int fd, int64_t offset, int whence) {
    gather_settle(fd);
    if (fd == slot.fd) {
        int64_t logical = slot.os_pos - int64_t(slot.len - slot.pos);
        if (whence == SEEK_CUR && offset == 0) return logical; // a tell costs nothing
        if (whence == SEEK_CUR) {
            offset += logical;
            whence = SEEK_SET;
        }
        // A seek inside the buffered bytes only moves in the buffer (a record rewritten in place).
        int64_t buf_start = slot.os_pos - int64_t(slot.len);
        if (whence == SEEK_SET && offset >= buf_start && offset <= slot.os_pos) {
            slot.pos = size_t(offset - buf_start);
            return offset;
        }
        slot_release();
    }
    return lseek(fd, offset, whence);
}

bool file_write(int fd, const void* buf, size_t n) {
    if (fd >= 0 && fd == gather.fd) {
        if (fd == slot.fd) slot_release();
        const char* p = static_cast<const char*>(buf);
        gather.buf.insert(gather.buf.end(), p, p + n);
        if (gather.buf.size() >= GATHER_SIZE) gather_write_out();
        return true;
    }
    if (fd == slot.fd && n <= slot.len - slot.pos) {
        // Inside the buffered bytes: written in place, the buffer kept up to date.
        int64_t at = slot.os_pos - int64_t(slot.len - slot.pos);
        int err = 0;
        if (!put_all(fd, static_cast<const char*>(buf), n, at, &err)) {
            slot_release(); // the buffer may no longer hold the file's bytes
            errno = err;
            return false;
        }
        std::memcpy(slot.buf.data() + slot.pos, buf, n);
        slot.pos += n;
        return true;
    }
    if (fd == slot.fd) slot_release();
    int err = 0;
    if (put_all(fd, static_cast<const char*>(buf), n, -1, &err)) return true;
    errno = err;
    return false;
}

int file_close(int fd) {
    forget(fd);
    return fd < 0 ? -1 : close(fd);
}

int file_open_log(const char* path, int* err) {
    // A FIFO as the log is written to its reader: without one the open fails at once (ENXIO)
    // rather than waiting, and a reader that goes ends the writes (EPIPE).
    struct stat st;
    bool fifo = stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
    int fd = fifo ? open_regular(path, O_WRONLY | O_APPEND | O_NONBLOCK)
                  : open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (fd >= 0 && fifo) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    // Several runs may append to one log at once; each report lands whole under the lock. A
    // cancel ends the wait.
    int locked = lock_waiting(fd);
    if (locked != 0 && locked != ENOLCK && locked != EOPNOTSUPP) {
        *err = locked;
        close(fd);
        return -1;
    }
    return fd;
}

int file_lock_now(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    return errno == ENOLCK || errno == EOPNOTSUPP ? 0 : errno;
}

bool file_append(int fd, const void* buf, size_t n, int* err) {
    return put_all(fd, static_cast<const char*>(buf), n, -1, err);
}

bool file_close_checked(int fd, int* err) {
    if (int gathered = forget(fd)) {
        *err = gathered;
        close(fd);
        return false;
    }
    if (close(fd) != 0 && errno != EINTR) {
        *err = errno;
        return false;
    }
    return true;
}

const char* file_error_text(int err) {
    return std::strerror(err);
}

bool file_read_whole(const char* path, std::vector<uint8_t>* out, int* err) {
    out->clear();
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    constexpr size_t CHUNK = 1 << 20;
    for (;;) {
        size_t have = out->size();
        out->resize(have + CHUNK);
        ssize_t got = read_retry(fd, out->data() + have, CHUNK);
        if (got < 0) {
            *err = errno;
            close(fd);
            out->clear();
            return false;
        }
        out->resize(have + size_t(got));
        if (got == 0) break;
    }
    close(fd);
    return true;
}

bool file_truncate(int fd, int64_t size, int* err) {
    gather_settle(fd);
    if (fd == slot.fd) slot_release();
    if (ftruncate(fd, off_t(size)) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool file_sync(int fd, int* err) {
    gather_settle(fd);
    if (fsync(fd) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool file_write_at(int fd, const void* buf, size_t n, int64_t offset, int* err) {
    return put_all(fd, static_cast<const char*>(buf), n, offset, err);
}

void file_gather(int fd) {
    if (gather.fd >= 0 && gather.fd != fd) gather_write_out();
    gather.fd = fd;
    gather.err = 0;
    gather.buf.reserve(GATHER_SIZE);
}

bool file_flush(int fd, int* err) {
    if (fd != gather.fd) return true;
    gather_write_out();
    if (gather.err) {
        *err = gather.err;
        gather.err = 0;
        return false;
    }
    return true;
}

void file_gather_end(int fd) {
    if (fd != gather.fd) return;
    gather_write_out();
    gather.fd = -1;
}
