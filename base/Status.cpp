#include "base/Status.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string Status::text() const {
    if (systemError_ == 0) return message_;
    if (message_.empty()) return systemErrorText(systemError_);
    return message_ + ": " + systemErrorText(systemError_);
}

std::string Status::systemErrorText(int systemError) {
    if (systemError == EISDIR) return "is a directory";
    // Connection and writer threads build texts at once: strerror's shared buffer is no place for them.
    // The GNU strerror_r returns the text, which may or may not live in buffer.
    char buffer[256];
    return ::strerror_r(systemError, buffer, sizeof buffer);
}

}  // namespace base
