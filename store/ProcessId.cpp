/*
 * Maps the PID text of a request and the integer read back from the PID column to the same 32-bit
 * pattern, so that both name a process alike.
 */
#include "store/ProcessId.h"

#include <cstdint>
#include <limits>

std::uint32_t parseProcessId(std::string_view text) {
    std::size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = (text[i++] == '-');
    std::int64_t value = 0;
    // With a minus sign the bound is 2147483648, so "-2147483648" stays exact; "99999999999"
    // saturates to 2147483647.
    const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : std::int64_t{std::numeric_limits<std::int32_t>::max()};
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;  // saturate, and keep the product from growing
    }
    // "-1" becomes -1 here and is returned as 4294967295.
    auto signedValue = static_cast<std::int32_t>(negative ? -value : value);
    return static_cast<std::uint32_t>(signedValue);
}

std::uint32_t storedProcessId(std::int64_t stored) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(stored) & 0xFFFFFFFFu);
}
