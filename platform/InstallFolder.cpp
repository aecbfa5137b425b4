#include "platform/InstallFolder.h"

#include <cstdlib>

namespace platform {
namespace {

constexpr std::size_t kMaxFolderChars = 260;

// Counts UTF-16 code units, the unit the Windows buffer was measured in.
std::size_t wideLength(const std::string& text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // a four-byte sequence needs a surrogate pair
    }
    return units;
}

}  // namespace

std::string installationFolder() {
    const char* value = std::getenv("MORLUN_TALLYKEEP");
    if (value == nullptr) return {};
    std::string folder(value);
    if (wideLength(folder) >= kMaxFolderChars) return {};
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string installationPath(const std::string& relative) { return installationFolder() + "/" + relative; }

}  // namespace platform
