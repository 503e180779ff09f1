/*
 * Formats text and hands it to the console layer. The con_ printing calls return 0 and write
 * nothing while con_output_on is 0; the plain_ calls ignore that switch. Both printf forms share
 * format_to_console, whereas con_puts sends its bytes through the raw console call.
 */
#include "conio/conio.h"

#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

uint8_t con_output_on = 1;

namespace {

const char CON_LIB_VERSION[] = "\xFE Mirelo Lib Version - 0.1.0 \xFE\r\n\r\n";
const char UNPACK_LIB_VERSION[] = "\xFE Zemb Lib Version - 0.2 \xFE";

int format_to_console(const char* format, va_list args) {
    char small[256];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs this copy, and each return path
    // must end it.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    // The returned length leaves out the NUL: 255 characters still fit the small buffer, 256 take
    // the second pass.
    if (size_t(n) < sizeof small) {
        console_write_text(small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        console_write_text(big.data(), size_t(n));
    }
    va_end(again);
    return n;
}

} // namespace

int16_t con_printf(const char* format, ...) {
    if (!con_output_on) return 0;
    va_list args;
    va_start(args, format);
    int n = format_to_console(format, args);
    va_end(args);
    return int16_t(n);
}

int16_t con_puts(const char* text) {
    if (!con_output_on) return 0;
    size_t n = std::strlen(text);
    console_write_raw(text, n);
    return int16_t(n);
}

int16_t con_print_version() {
    return con_puts(CON_LIB_VERSION);
}

const char* unpack_lib_version() {
    return UNPACK_LIB_VERSION;
}

int plain_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = format_to_console(format, args);
    va_end(args);
    return n;
}

void plain_write(const char* bytes, size_t n) {
    console_write_text(bytes, n);
}
