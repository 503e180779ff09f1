// The processors this process may run on: its CPU affinity, which taskset, cgroups and
// containers narrow below the machine's count.
#pragma once

#include <cstddef>

// How many CPUs the process may run on now, at least 1.
size_t host_cpus_allowed();
