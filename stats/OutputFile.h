#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/Status.h"

namespace stats {

// Writes the file at path, replacing it, from the chunks produce hands to its writer. The failure, when it
// could not be opened or written, names the path and carries the system's error.
base::Status writeFile(const std::filesystem::path& path,
                       const std::function<bool(const std::function<bool(const std::string&)>&)>& produce);

}  // namespace stats
