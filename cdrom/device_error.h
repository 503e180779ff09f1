// Names of the DOS device-driver error codes, as a failed device request reports them and as a
// record's flags store them.
#pragma once

#include <cstdint>

// The constant name of `code` (taken as unsigned 16-bit); "Unknown error" above 15.
const char* device_error_text(int16_t code);
