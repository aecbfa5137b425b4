#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// True when the environment variable name is set to something other than the empty text.
bool environmentSet(const std::string& name);
// The value of the environment variable name; nothing when it is not set.
std::optional<std::string> environmentValue(const std::string& name);
// Sets the environment variable name to value for this process and the processes it starts. Not
// thread-safe: only before other threads run.
void setEnvironment(const std::string& name, const std::string& value);

// The machine's name as the system gives it, "localhost" when it gives none.
std::string hostName();
// This process's id.
std::int64_t processId();

}  // namespace platform
