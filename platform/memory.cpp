/*
 * Estimates usable memory from /proc/meminfo, with sysinfo as the fallback and 0 when both fail,
 * and tunes malloc where its header offers the settings.
 */
#include "platform/memory.h"

#include <cstdio>
#include <sys/sysinfo.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

uint64_t free_memory_bytes() {
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found) return uint64_t(kb) * 1024;
    }
    struct sysinfo si;
    if (sysinfo(&si) == 0) return uint64_t(si.freeram) * si.mem_unit;
    return 0;
}

void host_keep_freed_memory() {
#ifdef M_TRIM_THRESHOLD
    // Setting these by hand also stops glibc from adjusting its mmap threshold.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
#endif
}
