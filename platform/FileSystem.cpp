#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

AppendFile::AppendFile(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    struct stat info;
    if (::fstat(fd_, &info) == 0 && info.st_size > 0) initialSize_ = static_cast<std::size_t>(info.st_size);
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::append(std::string_view bytes) {
    struct stat info;
    const off_t before = ::fstat(fd_, &info) == 0 ? info.st_size : -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error_ = written < 0 ? errno : EIO;
            cutBack_ = done == 0 || (before >= 0 && ::ftruncate(fd_, before) == 0);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace platform
