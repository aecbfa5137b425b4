#pragma once

#include <string>

#include "platform/LocalTime.h"

// One request-log entry: the request text exactly as received (at most 255 bytes, no conversion, no
// trimming). It holds no time; the time stamp is taken when its display text is made. Copied by value.
class LogModule {
public:
    explicit LogModule(std::string text) : text_(std::move(text)) {}
    virtual ~LogModule() = default;
    LogModule(const LogModule&) = default;
    LogModule& operator=(const LogModule&) = default;

    const std::string& text() const { return text_; }

    // "YYYY-MM-DD HH:MM:SS, " followed by the text with its control characters escaped
    // (escapeRequestText), stamped with the local time of the call.
    std::string displayText(const platform::LocalTimeSource& now = platform::localTimeNow) const;

private:
    std::string text_;
};
