#include "tester/signals.h"

#include "platform/interrupt.h"

#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

void signals_take_on_own_thread() {
    interrupt_install();
    sigset_t cancel;
    sigemptyset(&cancel);
    sigaddset(&cancel, SIGINT);
    sigaddset(&cancel, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &cancel, nullptr);
    // The one thread that lets them through: the handler runs here, never in a read.
    std::thread([cancel] {
        pthread_sigmask(SIG_UNBLOCK, &cancel, nullptr);
        for (;;) pause();
    }).detach();
}
