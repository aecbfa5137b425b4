#include "platform/InstallFolder.h"

#include <cstdlib>

#include "platform/WideText.h"

namespace platform {
namespace {

constexpr std::size_t kMaxFolderChars = 260;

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
