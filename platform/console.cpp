#include "platform/console.h"

#include "platform/interrupt.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <unistd.h>

namespace {

// Redirected output is written in large blocks. On a terminal a line shows at once, and the
// spinner's bytes are gathered for at most TERMINAL_GATHER so that a long run is not slowed by
// one terminal write per record while the spinner still turns visibly.
constexpr size_t REDIRECTED_BLOCK = 64 * 1024;
constexpr auto TERMINAL_GATHER = std::chrono::milliseconds(30);

struct Console {
    bool probed = false;
    bool terminal = false;
    iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1); // set only for a UTF-8 terminal
    std::string pending;
    std::chrono::steady_clock::time_point last_flush{};
    bool exit_hook = false;
};
Console con;

void write_fd(const char* p, size_t n) {
    while (n > 0) {
        ssize_t put = write(STDOUT_FILENO, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return; // a closed or failing standard output loses console bytes only
        p += put;
        n -= size_t(put);
    }
}

bool environment_is_utf8() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    const char* codeset = nl_langinfo_l(CODESET, loc);
    bool utf8 =
        codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    freelocale(loc);
    return utf8;
}

void probe() {
    if (con.probed) return;
    con.probed = true;
    con.terminal = isatty(STDOUT_FILENO) == 1;
    if (con.terminal && environment_is_utf8()) con.to_utf8 = iconv_open("UTF-8", "CP437");
    if (!con.exit_hook) {
        con.exit_hook = true;
        std::atexit(console_flush);
    }
}

void send(const char* p, size_t n) {
    if (con.to_utf8 == reinterpret_cast<iconv_t>(-1)) {
        write_fd(p, n);
        return;
    }
    // Each code page 437 byte is at most three UTF-8 bytes.
    std::string out(n * 3, '\0');
    char* in = const_cast<char*>(p);
    size_t in_left = n;
    char* dst = out.data();
    size_t dst_left = out.size();
    while (in_left > 0) {
        if (iconv(con.to_utf8, &in, &in_left, &dst, &dst_left) == size_t(-1)) {
            if (errno != EILSEQ && errno != EINVAL) break;
            *dst++ = *in++; // a byte without a mapping goes out as it stands
            --in_left;
            --dst_left;
        }
    }
    write_fd(out.data(), size_t(dst - out.data()));
}

void after_append(bool line_end) {
    if (!con.terminal) {
        if (con.pending.size() >= REDIRECTED_BLOCK) console_flush();
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (line_end || now - con.last_flush >= TERMINAL_GATHER) console_flush();
}

} // namespace

size_t console_write_text(const char* bytes, size_t n) {
    probe();
    bool line_end = false;
    const char* end = bytes + n;
    for (const char* p = bytes; p < end;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl) {
            con.pending.append(p, size_t(end - p));
            line_end = line_end || std::memchr(p, '\r', size_t(end - p)) != nullptr;
            break;
        }
        con.pending.append(p, size_t(nl - p));
        con.pending.append("\r\n", 2);
        line_end = true;
        p = nl + 1;
    }
    after_append(line_end);
    return n;
}

size_t console_write_raw(const char* bytes, size_t n) {
    probe();
    con.pending.append(bytes, n);
    after_append(std::memchr(bytes, '\n', n) || std::memchr(bytes, '\r', n));
    return n;
}

void console_flush() {
    if (!con.pending.empty()) send(con.pending.data(), con.pending.size());
    con.pending.clear();
    con.last_flush = std::chrono::steady_clock::now();
}

bool console_is_terminal() {
    probe();
    return con.terminal;
}
