#include "platform/InstallFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Env.h"
#include "platform/FileSystem.h"
#include "platform/WideText.h"

namespace platform {
namespace {

constexpr std::size_t kMaxFolderChars = 260;
constexpr const char* kFolderName = "tallykeep";

// The folder MORLUN_TALLYKEEP names, or nullopt when it names none. "/" names the root, as "".
std::optional<std::string> configuredFolder() {
    const char* value = std::getenv("MORLUN_TALLYKEEP");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string folder(value);
    if (wideLength(folder) >= kMaxFolderChars) return std::nullopt;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_dir != nullptr ? found->pw_dir : "";
}

// Creates the default folder once per name, so the request path does not pay for it on every log line.
void ensureCreated(const std::string& folder) {
    static std::mutex lock;
    static std::string created;  // Guarded by lock.
    std::lock_guard guard(lock);
    if (folder == created) return;
    // Private, as the XDG base directory rules ask for folders they create.
    createFoldersAlong(Layout::at(folder).licenseFolder() + "/", FolderAccess::Private);
    created = folder;
}

}  // namespace

std::string defaultInstallationFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // Relative values are to be ignored, by the XDG base directory rules.
    if (dataHome != nullptr && dataHome[0] == '/') {
        std::string base(dataHome);
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        return (base == "/" ? "" : base) + "/" + kFolderName;
    }
    std::string home = homeFolder();
    if (home.empty()) return {};
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home + "/.local/share/" + kFolderName;
}

base::Status ensureLicenseFolder(const std::string& folder) {
    const std::string license = Layout::at(folder).licenseFolder();
    struct stat info {};
    if (::stat(license.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? base::Status() : base::Status::failure(license, ENOTDIR);
    }
    if (::stat(folder.c_str(), &info) != 0) return base::Status::failure(license, errno);
    if (!S_ISDIR(info.st_mode)) return base::Status::failure(license, ENOTDIR);
    // As open as the folder it lies in: a service's private folder stays private.
    if (::mkdir(license.c_str(), info.st_mode & 07777) != 0 && errno != EEXIST) {
        return base::Status::failure(license, errno);
    }
    return {};
}

bool usingDefaultInstallationFolder() { return !configuredFolder().has_value(); }

std::string installationFolder() {
    if (std::optional<std::string> configured = configuredFolder()) return *configured;
    std::string folder = defaultInstallationFolder();
    if (!folder.empty()) ensureCreated(folder);
    return folder;
}

std::string installationPath(const std::string& relative) { return installationFolder() + "/" + relative; }

}  // namespace platform
