#pragma once

#include <cstdint>
#include <string_view>

// Reads a process id the way the clients' words carry it: leading white space skipped, an optional sign,
// decimal digits up to the first other byte, 0 without digits. Values beyond the signed 32-bit range
// saturate; the result is the 32-bit pattern of the signed value.
std::uint32_t parseProcessId(std::string_view text);

// The process id a stored PID stands for, given the integer SQLite reads from the column: its low 32
// bits, the pattern a request names. The store writes the signed 32-bit value, so its own rows read
// back unchanged; a value written otherwise (4294967297 by another program) names pid 1.
std::uint32_t storedProcessId(std::int64_t stored);
