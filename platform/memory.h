// Free memory as the host reports it.
#pragma once

#include <cstdint>

// The memory available to new allocations, in bytes (MemAvailable, else the free RAM).
uint64_t free_memory_bytes();
