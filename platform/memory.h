// Free memory as the host reports it, and how the allocator keeps it.
#pragma once

#include <cstdint>

// The memory available to new allocations, in bytes (MemAvailable, else the free RAM).
uint64_t free_memory_bytes();

// Keeps freed memory for the next allocations rather than handing it back to the host at once:
// a run of many small files grows and shrinks its lists over and over, and each page given back
// and taken again costs a fault.
void host_keep_freed_memory();
