/*
 * Carries drive requests to a replaceable host layer and keeps the outcome in program-wide
 * variables. Detection sets the drive number that later requests use, so it belongs before them.
 * Each door, tray or reset call builds a short control block with its code in the first byte and
 * passes it through the output call to send_ioctl; the status call takes the input path and finds
 * its answer in the same block.
 */
#include "cdrom/cd_drive.h"

#include "platform/cd_linux.h"
#include "platform/le.h"

#include <cstring>

uint8_t cd_drive_count = 0;
uint8_t cd_drive = 0;
uint8_t cd_present = 0;
CdVersion cd_version = {};
uint16_t cd_status = 0;
uint8_t cd_request_flag = 0;

namespace {

IoctlRequest inputRequest = {};
IoctlRequest outputRequest = {};
CdHost* activeHost = nullptr;

const char LIB_VERSION[] = "\xFE Ostrel lib version 0.1.6 \xFE";
const char EARLY_NOTE[] = "(early than)";

// Control block codes of the device requests.
constexpr uint8_t CB_EJECT = 0;
constexpr uint8_t CB_LOCK_DOOR = 1;
constexpr uint8_t CB_RESET = 2;
constexpr uint8_t CB_CLOSE_TRAY = 5;
constexpr uint8_t CB_DEVICE_STATUS = 6;
constexpr uint16_t DEVICE_STATUS_BLOCK = 5; // the code and the 32-bit status

uint16_t send_ioctl(IoctlRequest& request, uint8_t command, uint8_t* block, uint16_t length) {
    uint8_t* h = request.bytes;
    // Clears what the previous request left in this shared header, its status word included.
    std::memset(h, 0, REQ_SIZE);
    h[REQ_LENGTH] = uint8_t(REQ_SIZE);
    h[REQ_COMMAND] = command;
    // The block travels as a separate argument of send_request; the transfer field only holds this
    // marker.
    put_u32(h + REQ_TRANSFER, REQ_BLOCK_BESIDE);
    put_u16(h + REQ_COUNT, length);
    CdHost& host = cd_host();
    host.send_request(cd_drive, h, block);
    host.pause_100ms();
    cd_status = get_u16(h + REQ_STATUS);
    cd_request_flag = 0;
    return cd_status;
}

} // namespace

void cd_set_host(CdHost* host) {
    activeHost = host;
}

CdHost& cd_host() {
    // Chosen anew at each call, so a host set by cd_set_host serves the very next request.
    return activeHost ? *activeHost : cd_linux_host();
}

const char* cd_lib_version() {
    return LIB_VERSION;
}

char cd_detect() {
    uint16_t count = 0, first = 0;
    cd_host().install_check(count, first);
    cd_drive_count = uint8_t(count);
    cd_drive = uint8_t(first);
    return char('A' + cd_drive);
}

void cd_init() {
    cd_drive_letter = cd_detect();
    // Without a drive the letter is already set, but cd_present and cd_version keep their earlier
    // values.
    if (cd_drive_count == 0) return;
    cd_present = 1;
    cd_get_version(&cd_version);
}

void cd_get_version(CdVersion* v) {
    v->revision = 0;
    v->note[0] = '\0';
    uint8_t major = 0, minor = 0;
    cd_host().version(major, minor);
    // Version 0.0 stands for extensions that cannot tell. The note takes 13 bytes with its NUL,
    // within the 17 of the field.
    if (major == 0 && minor == 0) {
        v->major = 2;
        v->minor = 0;
        std::memcpy(v->note, EARLY_NOTE, sizeof EARLY_NOTE);
        return;
    }
    v->major = major;
    v->minor = minor;
}

uint16_t cd_ioctl_output(uint8_t* block, uint16_t length) {
    return send_ioctl(outputRequest, REQ_IOCTL_OUTPUT, block, length);
}

uint16_t cd_ioctl_input(uint8_t* block, uint16_t length) {
    return send_ioctl(inputRequest, REQ_IOCTL_INPUT, block, length);
}

uint16_t cd_eject() {
    uint8_t block[1] = {CB_EJECT};
    return cd_ioctl_output(block, sizeof block);
}

uint16_t cd_lock_door() {
    // The second byte is the wanted state: 1 locks, 0 unlocks.
    uint8_t block[2] = {CB_LOCK_DOOR, 1};
    return cd_ioctl_output(block, sizeof block);
}

uint16_t cd_unlock_door() {
    uint8_t block[2] = {CB_LOCK_DOOR, 0};
    return cd_ioctl_output(block, sizeof block);
}

uint16_t cd_reset() {
    uint8_t block[1] = {CB_RESET};
    return cd_ioctl_output(block, sizeof block);
}

uint16_t cd_close_tray() {
    uint8_t block[1] = {CB_CLOSE_TRAY};
    return cd_ioctl_output(block, sizeof block);
}

uint32_t cd_device_status() {
    // The status bytes start at zero: a driver that fails the request leaves them unwritten.
    uint8_t block[DEVICE_STATUS_BLOCK] = {CB_DEVICE_STATUS, 0, 0, 0, 0};
    cd_ioctl_input(block, sizeof block);
    return get_u32(block + 1);
}

uint8_t cd_read_vtoc(uint8_t* buffer) {
    uint16_t result = 0;
    if (cd_host().read_vtoc(cd_drive, 0, buffer, result)) return 0;
    return uint8_t(result);
}

uint32_t cd_sector_checksum(const uint8_t* sector) {
    uint32_t sum = 0;
    // The top bit re-enters at bit 0 and the addition wraps at 32 bits. Words 1 and 2 give 1, then
    // 2 + 2 = 4.
    for (size_t i = 0; i < CD_SECTOR_SIZE; i += 2)
        sum = ((sum << 1) | (sum >> 31)) + get_u16(sector + i);
    return sum;
}
