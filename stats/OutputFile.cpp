#include "stats/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stats {

bool writeFile(const std::filesystem::path& path,
               const std::function<bool(const std::function<bool(const std::string&)>&)>& produce, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = produce(
        [&](const std::string& chunk) { return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size(); });
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = path.string() + ": " + std::strerror(written ? errno : savedErrno);
        return false;
    }
    return true;
}

}  // namespace stats
