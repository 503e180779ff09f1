// The CD-ROM drive services: finding the first CD-ROM drive through the CD-ROM extensions, their
// version, the door, tray, reset and status device requests, the first volume descriptor and a
// sector checksum. One program-wide state; not reentrant. The calls go through one host layer
// (platform/cd_host.h), by default the one over the Linux CD-ROM driver.
#pragma once

#include "platform/cd_host.h"
#include "result/record.h" // cd_drive_letter, shared with the record reader

#include <cstdint>

struct CdVersion {
    uint8_t major;
    uint8_t minor;
    uint8_t revision; // always 0
    char note[17];    // empty, or "(early than)" for a version before 2.0
};

// One device request header as sent: the 26 bytes, built by the REQ_ offsets of cd_host.h.
struct IoctlRequest {
    uint8_t bytes[REQ_SIZE];
};

extern uint8_t cd_drive_count;  // CD-ROM drive letters found; 0 without the extensions
extern uint8_t cd_drive;        // first CD-ROM drive number (0 = A); requests go to it
extern uint8_t cd_present;      // 1 once cd_init found a drive; never cleared
extern CdVersion cd_version;    // filled by cd_init when a drive is found
extern uint16_t cd_status;      // status word of the last device request
extern uint8_t cd_request_flag; // cleared when a device request completes

// The library's version text, "\xFE Ostrel lib version 0.1.6 \xFE".
const char* cd_lib_version();

// Runs the installation check into cd_drive_count and cd_drive; returns 'A' + cd_drive.
char cd_detect();
// Sets cd_drive_letter from cd_detect (so 'A' when nothing is found); with a drive, sets
// cd_present and reads cd_version.
void cd_init();
// Fills `v` with the version of the extensions; 2.0 "(early than)" when they cannot tell.
void cd_get_version(CdVersion* v);

// Send the control block of `length` bytes to cd_drive as IOCTL output or input, wait 100 ms,
// and return the status word (also left in cd_status).
uint16_t cd_ioctl_output(uint8_t* block, uint16_t length);
uint16_t cd_ioctl_input(uint8_t* block, uint16_t length);

// The device requests; each returns the request's status word.
uint16_t cd_eject();
uint16_t cd_lock_door();
uint16_t cd_unlock_door();
uint16_t cd_reset();
uint16_t cd_close_tray();
// The 32-bit device status that the driver reports; 0 when the request fails.
uint32_t cd_device_status();

// Reads the first volume descriptor of cd_drive into `buffer` (2048 bytes): 0 on success, else
// the low byte of the error code.
uint8_t cd_read_vtoc(uint8_t* buffer);

// Checksum of a 2048-byte sector: over its 1024 little-endian words, the sum is rotated left by
// one bit before each word is added.
uint32_t cd_sector_checksum(const uint8_t* sector);

// The layer that the services call; null restores the Linux layer.
void cd_set_host(CdHost* host);
CdHost& cd_host();
