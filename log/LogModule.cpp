/*
 * Stamps the entry with whatever the given source returns at the call, not when the text arrived,
 * and then escapes the text.
 */
#include "log/LogModule.h"

#include <cstdio>

#include "log/Escape.h"

std::string LogModule::displayText(const platform::LocalTimeSource& now) const {
    platform::LocalTime t = now();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d, ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return stamp + escapeRequestText(text_);
}
