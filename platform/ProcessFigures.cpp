#include "platform/ProcessFigures.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/FileSystem.h"
#include "platform/ProcessLimits.h"

namespace platform {

namespace {

constexpr const char* kStatFile = "/proc/self/stat";
constexpr const char* kDescriptorFolder = "/proc/self/fd";
// Counted from the field after the command name, which is field 3 (the state).
constexpr int kUserTimeField = 14 - 3;
constexpr int kVirtualSizeField = 23 - 3;
// The status line is a few hundred bytes; /proc gives its size as 0, so it is read until the end.
constexpr std::size_t kMaxStatBytes = 64 * 1024;

// The entries of /proc/self/fd, without "." and "..", and without the descriptor reading them.
base::Result<std::uint64_t> countOpenDescriptors() {
    DIR* folder = ::opendir(kDescriptorFolder);
    if (folder == nullptr) return base::Status::failure(kDescriptorFolder, errno);
    const std::string own = std::to_string(::dirfd(folder));
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.' && own != entry->d_name) ++count;
    }
    ::closedir(folder);
    return count;
}

}  // namespace

base::Result<ProcessFigures> parseProcessStat(std::string_view stat, long ticksPerSecond, long pageBytes) {
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0)
        return base::Status::failure("no process status line");
    std::string_view rest = stat.substr(nameEnd + 1);
    std::uint64_t fields[kVirtualSizeField + 2] = {};
    // Field kUserTimeField + 1 is stime, kVirtualSizeField + 1 is rss; the state (a letter) is skipped.
    for (int index = 0; index <= kVirtualSizeField + 1; ++index) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return base::Status::failure("a process status line too short");
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (index > 0) {
            // Signed fields (priority, nice) are read as zero; only unsigned ones are used.
            std::from_chars(rest.data(), rest.data() + end, fields[index]);
        }
        rest.remove_prefix(end);
    }
    ProcessFigures figures;
    figures.cpuSeconds =
        static_cast<double>(fields[kUserTimeField] + fields[kUserTimeField + 1]) / static_cast<double>(ticksPerSecond);
    figures.virtualBytes = fields[kVirtualSizeField];
    figures.residentBytes = fields[kVirtualSizeField + 1] * static_cast<std::uint64_t>(pageBytes);
    return figures;
}

base::Result<ProcessFigures> readProcessFigures() {
    const base::Result<std::string> stat = readWholeFile(kStatFile, kMaxStatBytes);
    if (!stat) return base::Status::failure(std::string(kStatFile) + ": " + stat.status().text());
    base::Result<ProcessFigures> figures =
        parseProcessStat(stat.value(), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
    if (!figures) return base::Status::failure(std::string(kStatFile) + ": " + figures.status().message());
    const base::Result<std::uint64_t> open = countOpenDescriptors();
    if (!open) return open.status();
    figures.value().openFds = open.value();
    figures.value().maxFds = descriptorLimit();
    return figures;
}

}  // namespace platform
