#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace stats {

// Writes the file at path, replacing it, from the chunks produce hands to its writer. False with error
// ("<path>: <reason>") when it could not be opened or written.
bool writeFile(const std::filesystem::path& path,
               const std::function<bool(const std::function<bool(const std::string&)>&)>& produce, std::string& error);

}  // namespace stats
