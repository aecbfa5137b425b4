#include "platform/FileSystem.h"

#include <sys/stat.h>

namespace platform {

bool pathExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void createFoldersAlong(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (!pathExists(folder)) ::mkdir(folder.c_str(), 0777);
    }
}

}  // namespace platform
