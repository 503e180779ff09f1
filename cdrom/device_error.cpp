/*
 * Looks a code up in a fixed table of sixteen names. Taken as unsigned, a negative code such as -1
 * becomes 65535, so one upper bound guards both ends.
 */
#include "cdrom/device_error.h"

namespace {
const char* const DEVICE_ERRORS[16] = {
    "Write-protect violation",
    "Unknown unit",
    "Drive not ready",
    "Unknown command",
    "CRC error",
    "Bad drive request structure length",
    "Seek error",
    "Unknown media",
    "Sector not found",
    "Printer out of paper",
    "Write fault",
    "Read fault",
    "General failure",
    "Reserved (0Dh)",
    "Reserved (0Eh)",
    "Invalid disk change",
};
} // namespace

const char* device_error_text(int16_t code) {
    uint16_t index = uint16_t(code);
    return index < 16 ? DEVICE_ERRORS[index] : "Unknown error";
}
