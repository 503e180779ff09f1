// The CPUs the process may run on: its affinity, not the machine's count.
#include "platform/cpu.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <thread>

namespace {

// Narrowed on a thread of its own (affinity is per thread), the count follows; restored after.
TEST(Cpus, TheCountFollowsTheAffinityNarrowedToOneAndTwo) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(host_cpus_allowed(), size_t(CPU_COUNT(&all)));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (size_t want : {size_t(1), size_t(2)}) {
        if (cpus.size() < want) continue;
        size_t seen = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0) seen = host_cpus_allowed();
        });
        t.join();
        EXPECT_EQ(seen, want);
    }
}

} // namespace
