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
    char pending[REDIRECTED_BLOCK * 2];              // room for one block and one translated write
    size_t used = 0;
    std::chrono::steady_clock::time_point last_flush{};
    bool exit_hook = false;
};
Console con;

// A closed or failing standard output loses console bytes only; *err (when given) tells.
bool write_fd(const char* p, size_t n, int* err = nullptr) {
    while (n > 0) {
        ssize_t put = write(STDOUT_FILENO, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (err) *err = put < 0 ? errno : EIO;
            return false;
        }
        p += put;
        n -= size_t(put);
    }
    return true;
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
        if (con.used >= REDIRECTED_BLOCK) console_flush();
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (line_end || now - con.last_flush >= TERMINAL_GATHER) console_flush();
}

// Appends in pieces that fit the buffer; `translate` writes each "\n" as "\r\n".
size_t append(const char* bytes, size_t n, bool translate) {
    probe();
    bool line_end = false;
    for (size_t done = 0; done < n;) {
        size_t room = sizeof con.pending - con.used;
        char* dst = con.pending + con.used;
        size_t i = 0, put = 0;
        for (; done + i < n && put + 2 <= room; ++i) {
            char c = bytes[done + i];
            if (c == '\n' || c == '\r') line_end = true;
            if (c == '\n' && translate) dst[put++] = '\r';
            dst[put++] = c;
        }
        con.used += put;
        done += i;
        if (done < n) console_flush();
    }
    after_append(line_end);
    return n;
}

} // namespace

size_t console_write_text(const char* bytes, size_t n) {
    // The spinner's steps: two bytes, no line end, and room in the buffer.
    if (n == 2 && con.probed && !con.terminal && con.used + 2 < REDIRECTED_BLOCK &&
        bytes[0] != '\n' && bytes[1] != '\n') {
        con.pending[con.used++] = bytes[0];
        con.pending[con.used++] = bytes[1];
        return n;
    }
    return append(bytes, n, true);
}

size_t console_write_raw(const char* bytes, size_t n) {
    return append(bytes, n, false);
}

bool console_write_utf8(const char* bytes, size_t n, int* err) {
    probe();
    console_flush();
    return write_fd(bytes, n, err);
}

void console_flush() {
    if (con.used > 0) send(con.pending, con.used);
    con.used = 0;
    con.last_flush = std::chrono::steady_clock::now();
}

bool console_is_terminal() {
    probe();
    return con.terminal;
}
