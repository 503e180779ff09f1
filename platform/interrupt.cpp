#include "platform/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t cancel_signal = 0;
const char* notice = nullptr; // set before the handler can run, then only read
size_t notice_len = 0;

extern "C" void on_cancel(int sig) {
    if (cancel_signal != 0) return;
    cancel_signal = sig;
    if (notice) {
        int saved = errno; // write() is safe in a handler; errno is the interrupted code's
        ssize_t ignored = write(STDERR_FILENO, notice, notice_len);
        (void)ignored;
        errno = saved;
    }
}
} // namespace

void interrupt_install() {
    struct sigaction sa = {};
    sa.sa_handler = on_cancel;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked wait for the log's lock ends on a cancel
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

void interrupt_notice(const char* text) {
    if (!isatty(STDERR_FILENO)) return;
    notice_len = std::strlen(text);
    notice = text;
}

int interrupt_signal() {
    return cancel_signal;
}
