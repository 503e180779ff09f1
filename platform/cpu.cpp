#include "platform/cpu.h"

#include <sched.h>
#include <thread>

size_t host_cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return size_t(n);
    }
    // Affinity not known (more CPUs than the set holds): the machine's count.
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}
