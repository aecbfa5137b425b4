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
    return systemError == EISDIR ? "is a directory" : std::strerror(systemError);
}

}  // namespace base
