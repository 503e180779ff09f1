/*
 * Checks the text device_error_text gives for codes 0 to 15 and for samples outside that range.
 */
#include "cdrom/device_error.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceErrorText, EveryCodeAndBeyond) {
    const char* const names[] = {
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
    for (int16_t code = 0; code < 16; ++code) EXPECT_STREQ(device_error_text(code), names[code]);
    // 16 is the first code past the table. The negative ones would index in front of it if only
    // the upper bound were checked.
    for (int16_t code : {16, 255, 32767, -1, -32768})
        EXPECT_STREQ(device_error_text(code), "Unknown error") << code;
}

} // namespace
