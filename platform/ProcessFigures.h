#pragma once

#include <cstdint>
#include <string_view>

#include "base/Status.h"

namespace platform {

// This process's use of the machine, as the standard process collector of Prometheus' clients reports it.
struct ProcessFigures {
    double cpuSeconds = 0;            // user and system CPU time
    std::uint64_t residentBytes = 0;  // resident set size
    std::uint64_t virtualBytes = 0;   // size of the address space
    std::uint64_t openFds = 0;        // open descriptors
    std::uint64_t maxFds = 0;         // the soft limit of open descriptors
};

// Reads them from /proc/self. Any thread may call it; the descriptor it reads /proc/self/fd with is left
// out of the count. A failure names the file that could not be read, with errno's value.
base::Result<ProcessFigures> readProcessFigures();

// The CPU time and sizes of a /proc/PID/stat line: utime and stime (fields 14 and 15) in clock ticks,
// vsize (23) in bytes, rss (24) in pages. The command name (field 2) may hold blanks and parentheses, so
// the fields are counted from its last ')'. A failure when the line does not have them.
base::Result<ProcessFigures> parseProcessStat(std::string_view stat, long ticksPerSecond, long pageBytes);

}  // namespace platform
