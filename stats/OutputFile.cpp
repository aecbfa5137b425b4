/*
 * Opens the file for binary writing, truncating it, and lets produce push chunks through a writer
 * that reports whether fwrite took the whole chunk.
 */
#include "stats/OutputFile.h"

#include <cerrno>
#include <cstdio>

namespace stats {

base::Status writeFile(const std::filesystem::path& path,
                       const std::function<bool(const std::function<bool(const std::string&)>&)>& produce) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return base::Status::failure(path.string(), errno);
    const bool written = produce(
        [&](const std::string& chunk) { return std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size(); });
    // Saved before fclose, which may change errno: a failed write reports the writing error, a
    // failed close alone reports the close's.
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) return base::Status::failure(path.string(), written ? errno : savedErrno);
    return {};
}

}  // namespace stats
