#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace platform {

// A local calendar time to the second. Every field is -1 when the time could not be read.
struct LocalTime {
    int year = -1;
    int month = -1;  // 1 to 12
    int day = -1;    // 1 to 31
    int hour = -1;
    int minute = -1;
    int second = -1;
};

// Where callers get "now" from; tests hand in a fixed or stepping clock.
using LocalTimeSource = std::function<LocalTime()>;

LocalTime toLocalTime(std::time_t instant);
LocalTime localTimeNow();

// instant in UTC as "YYYY-MM-DD HH:MM:SS", the form SQLite writes times in; empty when out of range.
std::string utcText(std::time_t instant);

}  // namespace platform
