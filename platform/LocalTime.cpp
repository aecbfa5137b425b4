#include "platform/LocalTime.h"

#include <time.h>

namespace platform {

LocalTime toLocalTime(std::time_t instant) {
    std::tm parts{};
    if (localtime_r(&instant, &parts) == nullptr) return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

LocalTime localTimeNow() { return toLocalTime(std::time(nullptr)); }

void loadTimeZone() { ::tzset(); }

long utcOffsetAt(std::time_t instant) {
    std::tm local{};
    if (::localtime_r(&instant, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

std::string zoneAbbreviation() { return ::tzname[0]; }

std::string utcText(std::time_t instant) {
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&instant, &parts) == nullptr || parts.tm_year + 1900 < 1 || parts.tm_year + 1900 > 9999) return {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace platform
