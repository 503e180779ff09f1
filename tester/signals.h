// The run's cancel signals taken on a thread of their own: SIGINT and SIGTERM are blocked in
// every other thread, so that the first one is heard (its notice written, the stop flag set) at
// once, whatever read the other threads wait on.
#pragma once

// Call before any other thread is started: the threads started later inherit the blocked
// signals. Installs the cancel handlers (platform/interrupt.h) and starts the signal thread,
// which lives until the program ends.
void signals_take_on_own_thread();
