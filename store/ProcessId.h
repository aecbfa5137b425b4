#pragma once

#include <cstdint>
#include <string_view>

// Reads a process id the way the clients' words and the PID column are read: leading white space
// skipped, an optional sign, decimal digits up to the first other byte, 0 without digits. Values beyond
// the signed 32-bit range saturate; the result is the 32-bit pattern of the signed value.
std::uint32_t parseProcessId(std::string_view text);
