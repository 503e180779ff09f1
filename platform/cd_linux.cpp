/*
 * Answers the CD-ROM drive services with Linux system calls. A call that names a drive turns its
 * number into a device path, opens that path, does its work and closes it again, so no descriptor
 * outlives a call. Failures travel as errno values and are translated at the end, by one table for
 * device requests and another for descriptor reads, since the two report different codes. The only
 * state that changes between calls is the door flag: a successful lock or unlock request sets it,
 * and the device status request reports it.
 */
#include "platform/cd_linux.h"

#include "platform/le.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Device error codes of a failed request's status word.
constexpr uint16_t DEV_UNKNOWN_UNIT = 1;
constexpr uint16_t DEV_NOT_READY = 2;
constexpr uint16_t DEV_UNKNOWN_COMMAND = 3;
constexpr uint16_t DEV_BAD_LENGTH = 5;
constexpr uint16_t DEV_GENERAL_FAILURE = 12;

// Error codes of a failed volume descriptor read.
constexpr uint16_t READ_ACCESS_DENIED = 5;
constexpr uint16_t READ_INVALID_DRIVE = 15;
constexpr uint16_t READ_NOT_READY = 21;
constexpr uint16_t READ_FAULT = 30;

// ISO 9660 leaves sectors 0 to 15 to the system, so descriptor 0 starts at byte 16 * 2048 = 32768.
constexpr size_t FIRST_DESCRIPTOR_SECTOR = 16;

// Device status bits of the device-status request.
constexpr uint32_t DS_DOOR_OPEN = 1u << 0;
constexpr uint32_t DS_DOOR_UNLOCKED = 1u << 1;
constexpr uint32_t DS_WRITES = 1u << 3;
constexpr uint32_t DS_PLAYS_AUDIO = 1u << 4;
constexpr uint32_t DS_NO_DISC = 1u << 11;

// These codes stand in the control block's first byte. Their meaning depends on the request's
// command: this line is for IOCTL output, the next for IOCTL input.
constexpr uint8_t CB_EJECT = 0, CB_LOCK_DOOR = 1, CB_RESET = 2, CB_CLOSE_TRAY = 5;
constexpr uint8_t CB_DEVICE_STATUS = 6;

uint16_t done() {
    return REQ_STATUS_DONE;
}
// A failed request is still a finished one, so the done bit is set too: code 2 gives 8102h. The
// code must fit the low byte, or it would spill into the status bits.
uint16_t failed(uint16_t code) {
    return uint16_t(REQ_STATUS_ERROR | REQ_STATUS_DONE | code);
}

uint16_t device_error_for(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
        return DEV_UNKNOWN_UNIT;
    case ENOMEDIUM:
    case ENXIO:
    case EBUSY:
        return DEV_NOT_READY;
    // An image file ends up here, because a regular file answers the CD-ROM ioctls with ENOTTY.
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
        return DEV_UNKNOWN_COMMAND;
    default:
        return DEV_GENERAL_FAILURE;
    }
}

// Unlike the device request codes, these have one for refused permission, so EACCES and EPERM are
// kept apart from a read fault.
uint16_t read_error_for(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
        return READ_INVALID_DRIVE;
    case ENOMEDIUM:
    case ENXIO:
    case EBUSY:
        return READ_NOT_READY;
    case EACCES:
    case EPERM:
        return READ_ACCESS_DENIED;
    default:
        return READ_FAULT;
    }
}

// "sr" followed by digits only; the number in *n.
bool sr_number(const char* name, long* n) {
    if (std::strncmp(name, "sr", 2) != 0 || name[2] == '\0') return false;
    char* end = nullptr;
    *n = std::strtol(name + 2, &end, 10);
    // strtol also takes leading blanks and a sign, so the end test alone would let "sr-1" through;
    // the first character must be a digit as well. "sr0" passes, "sr0p1" does not.
    return *end == '\0' && name[2] >= '0' && name[2] <= '9';
}

} // namespace

LinuxCdHost::LinuxCdHost(std::string device) : device_(std::move(device)) {}

std::vector<std::string> LinuxCdHost::drives() const {
    // A named device is listed without a look at whether it exists; a wrong path shows up when a
    // later call opens it.
    if (!device_.empty()) return {device_};
    // The number is kept beside the path so that the sort is numeric: by text alone, sr10 would
    // come before sr2.
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* e = readdir(dir)) {
            long n = 0;
            if (!sr_number(e->d_name, &n)) continue;
            std::string path = std::string("/dev/") + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) found.emplace_back(n, path);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return paths;
}

// Drive 3 is index 0, drive 4 index 1. Without a named device, /dev is scanned anew on each call,
// so a number can come to mean another drive when devices appear or go.
std::string LinuxCdHost::device_path(uint8_t drive) const {
    if (drive < FIRST_DRIVE) return {};
    std::vector<std::string> paths = drives();
    size_t index = drive - FIRST_DRIVE;
    return index < paths.size() ? paths[index] : std::string();
}

void LinuxCdHost::install_check(uint16_t& drive_count, uint16_t& first_drive) {
    size_t count = drives().size();
    if (count == 0) return; // as without the extensions: both stay 0
    drive_count = uint16_t(count);
    first_drive = FIRST_DRIVE;
}

void LinuxCdHost::version(uint8_t& major, uint8_t& minor) {
    major = VERSION_MAJOR;
    minor = VERSION_MINOR;
}

bool LinuxCdHost::read_vtoc(uint8_t drive, uint16_t index, uint8_t* buffer, uint16_t& result) {
    std::string path = device_path(drive);
    if (path.empty()) {
        result = READ_INVALID_DRIVE;
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result = read_error_for(errno);
        return false;
    }
    off_t at = off_t(FIRST_DESCRIPTOR_SECTOR + index) * off_t(CD_SECTOR_SIZE);
    size_t got = 0;
    int err = 0;
    // pread may deliver less than a sector, so the loop goes on from where it stopped and repeats
    // a call that a signal interrupted. End of file counts as EIO and becomes read fault 30. After
    // a failure the buffer may be partly filled.
    while (got < CD_SECTOR_SIZE) {
        ssize_t n = pread(fd, buffer + got, CD_SECTOR_SIZE - got, at + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        got += size_t(n);
    }
    close(fd);
    if (got < CD_SECTOR_SIZE) {
        result = read_error_for(err);
        return false;
    }
    // The type as the extensions give it: 1 primary, FFh set terminator, 0 any other.
    result = buffer[0] == 1 ? 1 : buffer[0] == 0xFF ? 0xFF : 0;
    return true;
}

// Reads block[0] unchecked; send_request has already refused a length of 0.
uint16_t LinuxCdHost::output_request(int fd, const uint8_t* block, uint16_t length) {
    int rc = 0;
    switch (block[0]) {
    case CB_EJECT:
        rc = ioctl(fd, CDROMEJECT, 0);
        break;
    case CB_LOCK_DOOR:
        if (length < 2) return failed(DEV_BAD_LENGTH);
        rc = ioctl(fd, CDROM_LOCKDOOR, block[1] != 0 ? 1 : 0);
        // The flag follows the request only when the drive accepted it, so a refused lock leaves
        // the last known state.
        if (rc == 0) doorLocked_ = block[1] != 0;
        break;
    case CB_RESET:
        rc = ioctl(fd, CDROMRESET, 0);
        break;
    case CB_CLOSE_TRAY:
        rc = ioctl(fd, CDROMCLOSETRAY, 0);
        break;
    default:
        return failed(DEV_UNKNOWN_COMMAND);
    }
    return rc < 0 ? failed(device_error_for(errno)) : done();
}

uint16_t LinuxCdHost::input_request(int fd, uint8_t* block, uint16_t length) {
    if (block[0] != CB_DEVICE_STATUS) return failed(DEV_UNKNOWN_COMMAND);
    // The answer needs five bytes: the code at 0 and the 32-bit status at 1 to 4.
    if (length < 5) return failed(DEV_BAD_LENGTH);
    int drive = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (drive < 0) return failed(device_error_for(errno));
    if (drive == CDS_DRIVE_NOT_READY) return failed(DEV_NOT_READY);
    // An unlocked drive that plays audio, cannot write and has its tray open gives 1 + 2 + 10h +
    // 800h = 813h. When the kernel has no information on the disc, neither disc bit is set and the
    // request still succeeds.
    uint32_t status = doorLocked_ ? 0 : DS_DOOR_UNLOCKED;
    if (drive == CDS_TRAY_OPEN) status |= DS_DOOR_OPEN | DS_NO_DISC;
    if (drive == CDS_NO_DISC) status |= DS_NO_DISC;
    int caps = ioctl(fd, CDROM_GET_CAPABILITY, 0);
    // A failed capability query does not fail the request; it only leaves the writing and audio
    // bits clear.
    if (caps > 0) {
        if (caps & (CDC_CD_R | CDC_CD_RW | CDC_DVD_R | CDC_DVD_RAM | CDC_MRW_W | CDC_RAM))
            status |= DS_WRITES;
        if (caps & CDC_PLAY_AUDIO) status |= DS_PLAYS_AUDIO;
    }
    put_u32(block + 1, status);
    return done();
}

// The block must be as long as the header's count says, because the handlers check their sizes
// against that count alone. Command and length are tested before the open, so a malformed request
// never reaches the device.
void LinuxCdHost::send_request(uint8_t drive, uint8_t* header, uint8_t* block) {
    std::string path = device_path(drive);
    if (path.empty()) return; // no such drive: nothing answers
    uint16_t length = get_u16(header + REQ_COUNT);
    uint8_t command = header[REQ_COMMAND];
    uint16_t status;
    if (command != REQ_IOCTL_OUTPUT && command != REQ_IOCTL_INPUT) {
        status = failed(DEV_UNKNOWN_COMMAND);
    } else if (length == 0) {
        status = failed(DEV_BAD_LENGTH);
    } else {
        // Without O_NONBLOCK the open fails on a drive without a disc, and the door and status
        // requests must work then.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            status = failed(device_error_for(errno));
        } else {
            status = command == REQ_IOCTL_OUTPUT ? output_request(fd, block, length)
                                                 : input_request(fd, block, length);
            close(fd);
        }
    }
    put_u16(header + REQ_STATUS, status);
}

void LinuxCdHost::pause_100ms() {
    timespec left = {0, 100 * 1000 * 1000};
    // nanosleep stores the time left, so a signal after 30 ms leads to a further sleep of 70 ms,
    // not a fresh 100.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool LinuxCdHost::last_session(uint8_t drive, uint32_t& start) {
    std::string path = device_path(drive);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    // A negative address is refused because the cast below would turn -1 into 4294967295.
    bool ok = ioctl(fd, CDROMMULTISESSION, &ms) == 0 && ms.xa_flag && ms.addr.lba >= 0;
    close(fd);
    if (ok) start = uint32_t(ms.addr.lba);
    return ok;
}

CdHost& cd_linux_host() {
    // Built on the first call and shared by all callers, so they also share one door flag.
    static LinuxCdHost host;
    return host;
}
