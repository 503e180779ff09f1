// The CD-ROM host layer over the Linux kernel's CD-ROM driver: the drives are the /dev/sr*
// devices present, or one device or ISO 9660 image file that the caller names.
//
// - Drive numbers: the first drive is number 3, letter D, as on a machine with two floppy drive
//   letters and one hard disk; further drives follow (E, F, ...) in the order of their sr number.
// - Version: 2.23.
// - Device requests (IOCTL output): eject (CDROMEJECT), lock and unlock the door
//   (CDROM_LOCKDOOR), reset (CDROMRESET), close the tray (CDROMCLOSETRAY). IOCTL input: the
//   device status (CDROM_DRIVE_STATUS, CDROM_GET_CAPABILITY). Done requests get the status word
//   0100h; failed ones 8100h plus the nearest device error code: 1 "Unknown unit" for a missing
//   device, 2 "Drive not ready" for no medium, a busy drive or one still becoming ready, 3
//   "Unknown command" for a request the device cannot take (an image file takes none), 5 "Bad
//   drive request structure length" for a control block too short, 12 "General failure" else.
// - Device status bits filled: 0 door open, 1 door unlocked (the kernel cannot be asked, so this
//   is what the last lock or unlock request through this layer left; unlocked at start), 3 the
//   drive writes, 4 the drive plays audio, 11 no disc in the drive (also with the tray open).
//   All other bits are 0.
// - Volume descriptor read: sector 16 + index of the device or image. Failures give the error
//   codes of the extensions: 15 invalid drive (no such drive number, a missing device), 21 drive
//   not ready (no medium), 5 access denied, 30 read fault (a read error or a short image).
// - The pause is a real 100 ms sleep.
// - Last session: CDROMMULTISESSION in LBA form; a session only when the drive marks the disc
//   as multisession (its XA flag), as the kernel's iso9660 mount takes it.
#pragma once

#include "platform/cd_host.h"

#include <string>
#include <vector>

class LinuxCdHost : public CdHost {
  public:
    static constexpr uint16_t FIRST_DRIVE = 3; // D
    static constexpr uint8_t VERSION_MAJOR = 2;
    static constexpr uint8_t VERSION_MINOR = 23;

    // `device`: the one drive's device or image file; empty: the /dev/sr* devices present.
    explicit LinuxCdHost(std::string device = {});

    void install_check(uint16_t& drive_count, uint16_t& first_drive) override;
    void version(uint8_t& major, uint8_t& minor) override;
    bool read_vtoc(uint8_t drive, uint16_t index, uint8_t* buffer, uint16_t& result) override;
    void send_request(uint8_t drive, uint8_t* header, uint8_t* block) override;
    void pause_100ms() override;
    bool last_session(uint8_t drive, uint32_t& start) override;

    // The device paths in drive order, the first being drive FIRST_DRIVE.
    std::vector<std::string> drives() const;

  private:
    std::string device_path(uint8_t drive) const; // empty for a number that is no CD-ROM drive
    uint16_t output_request(int fd, const uint8_t* block, uint16_t length);
    uint16_t input_request(int fd, uint8_t* block, uint16_t length);

    std::string device_;
    bool doorLocked_ = false;
};

// The layer that the drive services use unless told otherwise: the /dev/sr* devices.
CdHost& cd_linux_host();
