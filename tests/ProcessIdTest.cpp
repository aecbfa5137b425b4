/*
 * Checks how text and stored 64-bit values become 32-bit process ids. Text reads as a signed
 * decimal after leading blanks, stops at the first non-digit, and clamps to the 32-bit signed
 * range before being taken as unsigned; stored values keep only their low 32 bits.
 */
#include <gtest/gtest.h>

#include "store/ProcessId.h"

namespace {

TEST(ProcessIdTest, ReadsLikeASignedDecimal) {
    struct Case {
        const char* text;
        std::uint32_t pid;
    } cases[] = {
        {"4242", 4242},
        {"4242\r\n", 4242},
        {"  +17x", 17},
        {"-1", 0xFFFFFFFFu},
        {"editor", 0},
        {"", 0},
        {"2147483648", 0x7FFFFFFFu},
        {"-99999999999", 0x80000000u},
        {"00012", 12},
        {"\t-3", 0xFFFFFFFDu},
    };
    for (const auto& c : cases) EXPECT_EQ(parseProcessId(c.text), c.pid) << c.text;
}

TEST(ProcessIdTest, AStoredValueNamesItsLow32Bits) {
    struct Case {
        std::int64_t stored;
        std::uint32_t pid;
    } cases[] = {
        {4242, 4242},     {-1, 0xFFFFFFFFu},         {4294967297, 1},
        {-4294967295, 1}, {2147483648, 0x80000000u}, {INT64_MAX, 0xFFFFFFFFu},
        {INT64_MIN, 0},
    };
    // 4294967297 is 2^32 + 1, so its low 32 bits give 1, and INT64_MIN's low 32 bits are all zero.
    for (const auto& c : cases) EXPECT_EQ(storedProcessId(c.stored), c.pid) << c.stored;
}

}  // namespace
