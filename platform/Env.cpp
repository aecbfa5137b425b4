/*
 * Builds the installation layout and reads the test-only settings from the environment. Duration
 * variables become positive millisecond counts; a variable that does not parse as one is left
 * unset.
 */
#include "platform/Env.h"

#include <charconv>
#include <system_error>

#include "platform/Environment.h"

namespace platform {
namespace {

std::optional<std::chrono::milliseconds> positiveMilliseconds(const char* name) {
    const auto value = environmentValue(name);
    if (!value) return std::nullopt;
    long long milliseconds = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), milliseconds);
    // Refuses trailing text, an out-of-range number and zero or less: "250" gives 250 ms, while
    // "250ms", "0" and "-5" give nothing.
    if (error != std::errc() || end != value->data() + value->size() || milliseconds <= 0) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace

Layout Layout::at(std::string folder) { return Layout{std::move(folder)}; }

TestSettings TestSettings::fromEnvironment() {
    TestSettings settings;
    settings.holdWriterFor = environmentValue(kHoldWriterForVariable).value_or("");
    settings.idleLimit = positiveMilliseconds(kIdleLimitVariable);
    settings.purgePeriod = positiveMilliseconds(kPurgePeriodVariable);
    settings.stalePurgePeriod = positiveMilliseconds(kStalePurgePeriodVariable);
    // Switched on by the variable merely existing, even when it is empty.
    settings.connectionLines = environmentValue(kConnectionLinesVariable).has_value();
    return settings;
}

}  // namespace platform
