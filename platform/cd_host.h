// The calls that the CD-ROM drive services make of the CD-ROM extensions (installation check,
// version, read of the first volume descriptor, device request) and the pause after a device
// request. The drive services talk to exactly one such layer at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CD_SECTOR_SIZE = 2048;

// The device request header of IOCTL input and output: 26 bytes, little-endian.
constexpr size_t REQ_SIZE = 26;
constexpr size_t REQ_LENGTH = 0;     // 1 byte: the header's length, 26
constexpr size_t REQ_SUBUNIT = 1;    // 1 byte
constexpr size_t REQ_COMMAND = 2;    // 1 byte: REQ_IOCTL_INPUT or REQ_IOCTL_OUTPUT
constexpr size_t REQ_STATUS = 3;     // 16-bit status word, filled by the driver
constexpr size_t REQ_RESERVED = 5;   // 8 bytes
constexpr size_t REQ_MEDIA = 13;     // 1 byte: media descriptor
constexpr size_t REQ_TRANSFER = 14;  // 32-bit far address of the control block, offset first
constexpr size_t REQ_COUNT = 18;     // 16-bit: bytes to transfer, the control block's length
constexpr size_t REQ_START = 20;     // 16-bit: starting sector
constexpr size_t REQ_VOLUME_ID = 22; // 32-bit far address of a requested volume ID
constexpr uint8_t REQ_IOCTL_INPUT = 3;
constexpr uint8_t REQ_IOCTL_OUTPUT = 12;

// A host address does not fit the header's 4-byte far address, so the header carries this
// stand-in, segment FFFFh offset 0000h (bytes 00 00 FF FF), and the control block is handed to
// the layer beside the header. FFFF:0000 is the processor's reset entry, where no caller's block
// can lie, so the stand-in is never mistaken for a real address.
constexpr uint32_t REQ_BLOCK_BESIDE = 0xFFFF0000;

// Status word: bit 15 error, bit 9 busy, bit 8 done; with bit 15 the low byte is the device
// error code.
constexpr uint16_t REQ_STATUS_ERROR = 0x8000;
constexpr uint16_t REQ_STATUS_BUSY = 0x0200;
constexpr uint16_t REQ_STATUS_DONE = 0x0100;

class CdHost {
  public:
    virtual ~CdHost() = default;

    // Installation check. `drive_count` and `first_drive` (0 = A) are preset to 0 by the caller
    // and stay so when the extensions are absent.
    virtual void install_check(uint16_t& drive_count, uint16_t& first_drive) = 0;

    // Version of the extensions. `major` and `minor` are preset to 0 by the caller and stay so
    // for a version before 2.0.
    virtual void version(uint8_t& major, uint8_t& minor) = 0;

    // Reads volume descriptor `index` of `drive` into `buffer` (CD_SECTOR_SIZE bytes). True on
    // success, with the descriptor's type in `result`; false with the error code in `result`.
    virtual bool read_vtoc(uint8_t drive, uint16_t index, uint8_t* buffer, uint16_t& result) = 0;

    // Sends a device request to `drive`. `header` is the 26-byte request header; its transfer
    // address holds a stand-in, and `block` is the control block that the address stands for,
    // as long as the header's transfer count says. The driver writes the status word into the
    // header and its answer into the block. When nothing answers, both stay as they were.
    virtual void send_request(uint8_t drive, uint8_t* header, uint8_t* block) = 0;

    // The pause after a device request: 100 milliseconds.
    virtual void pause_100ms() = 0;

    // The first sector (LBA) of the last session of the disc in `drive`, where the kernel mounts
    // a multisession disc from. False when the drive tells no such session (a single-session or
    // pressed disc, an image file) or cannot be asked; `start` stays as it was then.
    virtual bool last_session(uint8_t drive, uint32_t& start) = 0;
};
