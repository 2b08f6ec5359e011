#pragma once
// Refuses work whose memory the machine does not have, before allocating it:
// a failed allocation halfway through a run would take far longer to arrive.
#include <cstdio>
#include <stdexcept>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace meshwork::epi {

// Physical memory in bytes, or 0 where the platform does not say.
inline double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
    return 0.0;
}

inline std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

// what: the work and its size, e.g. "the implicit solve on the 51 x 51 grid".
inline void require_memory(double bytes, const std::string& what) {
    const double available = physical_memory_bytes();
    if (available > 0.0 && bytes > available)
        throw std::invalid_argument(what + " needs about " + gigabytes(bytes) + " of memory, more than the " +
                                    gigabytes(available) + " this machine has");
}

}  // namespace meshwork::epi
