#include "app/size_text.h"

#include <cstdio>

const char* size_text(int32_t value) {
    static char text[16];
    if (value < 1024) {
        std::snprintf(text, sizeof text, "%ldb", long(value));
    } else if (value < 1048576) {
        std::snprintf(text, sizeof text, "%ldk", long(value / 1024));
    } else {
        int32_t megabytes = value / 1048576;
        int32_t tenths = (value - megabytes * 1048576) / 102400; // steps of 100k, not 0.1M
        if (tenths > 9) tenths = 9;
        if (tenths != 0)
            std::snprintf(text, sizeof text, "%d.%dM", int(megabytes), int(tenths));
        else
            std::snprintf(text, sizeof text, "%dM", int(megabytes));
    }
    return text;
}
