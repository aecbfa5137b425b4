/*
 * Thin wrappers over getenv, setenv, gethostname and getpid that hand back standard strings and
 * integers.
 */
#include "platform/Environment.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace platform {

bool environmentSet(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';
}

std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void setEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::string hostName() {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
    // stays a terminator whatever the call writes.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::int64_t processId() { return ::getpid(); }

}  // namespace platform
