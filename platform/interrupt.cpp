#include "platform/interrupt.h"

#include <csignal>

namespace {
volatile std::sig_atomic_t cancel_signal = 0;

extern "C" void on_cancel(int sig) {
    if (cancel_signal == 0) cancel_signal = sig;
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

int interrupt_signal() {
    return cancel_signal;
}
