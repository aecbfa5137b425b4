/*
 * POSIX file handling for the programs: existence and identity checks, bounded whole-file reads,
 * durable replacement through a temporary file and a rename, a folder held by its descriptor and
 * an append-only file. Bounded reads take one path: openRegularFile looks at the path, opens it
 * without blocking and looks at the descriptor again, then readOpenFile reads at most one byte
 * past the limit. Folder works relative to its descriptor and never follows a link at the last
 * step. Opens, reads and writes retry on EINTR.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/Status.h"

namespace platform {

// stat follows links, so a dangling link counts as nothing there.
bool pathExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void createFoldersAlong(const std::string& path, FolderAccess access) {
    // The search starts at index 1 so a leading '/' gives no empty folder name: "/a/b/c.txt" makes
    // "/a" and then "/a/b", never "/a/b/c.txt".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (!pathExists(folder)) ::mkdir(folder.c_str(), static_cast<mode_t>(access));
    }
}

namespace {

constexpr const char* kNotRegularFile = "is not a regular file";

// An open descriptor, closed by the destructor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// "1 MiB", "4 KiB" or "100 bytes".
std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
    // Picks the largest unit that divides the size exactly: 1048576 gives "1 MiB", 4096 gives "4
    // KiB" and 1500 gives "1500 bytes".
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A descriptor for reading path when it names a regular file, else -1 with failure set. What is at path is
// looked at before it is opened, so that a FIFO or a device is never opened; the open does not block (a
// FIFO swapped in meanwhile waits for no writer), and the descriptor is looked at again.
int openRegularFile(const std::string& path, struct stat& info, base::Status& failure) {
    // A missing path, or a folder on the way that cannot be searched, fails here with errno before
    // anything is opened.
    if (::stat(path.c_str(), &info) != 0) {
        failure = base::Status::systemFailure(errno);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        failure = base::Status::systemFailure(EISDIR);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        failure = base::Status::failure(kNotRegularFile);
        return -1;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failure = base::Status::systemFailure(errno);
        return -1;
    }
    // The second look is at the descriptor itself, which closes the gap between stat and open. It
    // also refreshes info, so readOpenFile sizes its buffer by the file actually opened.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failure = base::Status::failure(kNotRegularFile);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

base::Status readableFile(const std::string& path) {
    struct stat info {};
    base::Status failure;
    const Descriptor file(openRegularFile(path, info, failure));
    return failure;
}

namespace {

// The content of the regular file open as fd, whose size info gives, read no further than maxBytes and one
// more, so that a file that grew meanwhile is refused too.
base::Result<std::string> readOpenFile(int fd, const struct stat& info, std::size_t maxBytes) {
    const std::string tooLarge = "is larger than " + sizeText(maxBytes);
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) return base::Status::failure(tooLarge);
    // One byte more than allowed tells a file that grew past the limit.
    std::string content(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), maxBytes) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // On a full buffer, holding maxBytes + 1 bytes means the file grew past the limit;
        // otherwise the buffer doubles, capped at maxBytes + 1. For maxBytes 100 and a stated size
        // of 10, it grows 11, 22, 44, 88, 101 while bytes keep coming.
        if (got == content.size()) {
            if (got > maxBytes) return base::Status::failure(tooLarge);
            content.resize(std::min(maxBytes + 1, content.size() * 2));
        }
        // For a 10-byte file, the 11-byte buffer takes 10 bytes, the next read returns 0 and the
        // content is cut to 10.
        const ssize_t read = ::read(fd, content.data() + got, content.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return base::Status::systemFailure(errno);
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    content.resize(got);
    return content;
}

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    struct stat info {};
    base::Status failure;
    const Descriptor file(openRegularFile(path, info, failure));
    if (file.get() < 0) return failure;
    return readOpenFile(file.get(), info, maxBytes);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat info;
    // stat follows links, so this is the identity of the file a link names, not of the link
    // itself.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
}

base::Result<FileInfo> fileInfo(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return base::Status::systemFailure(errno);
    FileInfo out;
    out.identity = {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
    out.regularFile = S_ISREG(info.st_mode);
    // Any read or write bit for group or others counts; execute bits do not.
    out.sharedAccess = (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
    out.size = static_cast<unsigned long long>(info.st_size);
    out.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return out;
}

FileStamp fileStamp(const std::string& path) {
    const base::Result<FileInfo> info = fileInfo(path);
    // Any failure gives the all-zero stamp with exists false, so two failed looks compare equal.
    if (!info) return {};
    return {true, info.value().identity, info.value().size, info.value().modifiedNs};
}

bool mayRead(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::optional<std::string> linkTarget(const std::string& path) {
    char target[512];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

namespace {

bool writeAll(int fd, const std::string& content) {
    std::size_t written = 0;
    // Loops over partial writes; a zero-byte write or an error other than EINTR stops it with
    // false.
    while (written < content.size()) {
        const ssize_t result = ::write(fd, content.data() + written, content.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return false;
        written += static_cast<std::size_t>(result);
    }
    return true;
}

// Copies the bytes of the file at path from offset on to fd.
bool copyTail(const std::string& path, std::uint64_t offset, int fd) {
    // Reads the old file still at path, which the temporary file has not yet replaced.
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    bool done = ::lseek(source, static_cast<off_t>(offset), SEEK_SET) >= 0;
    std::string block(1 << 16, '\0');
    while (done) {
        const ssize_t got = ::read(source, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            done = got == 0;
            break;
        }
        done = writeAll(fd, block.substr(0, static_cast<std::size_t>(got)));
    }
    // errno is saved across close, so the caller reports the read, write or seek that failed
    // rather than the close.
    const int error = errno;
    ::close(source);
    errno = error;
    return done;
}

bool syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives the current folder ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Syncing the folder makes the change to its entries, such as a rename, durable, not only the
    // file's data.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

base::Status replaceFileDurably(const std::string& path, const std::string& content) {
    // The largest uint64 value means no bytes of the old file follow content.
    return replaceFileDurably(path, content, std::numeric_limits<std::uint64_t>::max());
}

base::Status replaceFileDurably(const std::string& path, const std::string& content, std::uint64_t keepFrom) {
    const std::string temporary = path + ".new";
    // One a crash left, or a link put in its place: made anew, never written through.
    ::unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW fails when anything, a link included, appeared at the name after the
    // unlink. Mode 0600 limits the new file to its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Status::failure(path, errno);
    bool done = writeAll(fd, content);
    // With keepFrom set, the old file's bytes from that offset follow content: 20 bytes of content
    // with keepFrom 100 over a 150-byte file make 70 bytes.
    if (done && keepFrom != std::numeric_limits<std::uint64_t>::max()) done = copyTail(path, keepFrom, fd);
    // The data reaches the disk before the rename, so path never comes to name a file whose bytes
    // are unsynced.
    done = done && ::fsync(fd) == 0;
    // error keeps the errno of the first failing step: a write, copy or fsync, else the close.
    int error = errno;
    if (::close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && ::rename(temporary.c_str(), path.c_str()) == 0) {
        syncFolderOf(path);  // the rename is made; a folder that cannot be synced still holds it
        return {};
    }
    // After an earlier failure, error already holds that step's errno; only a failed rename takes
    // errno here.
    if (done) error = errno;  // the rename failed
    ::unlink(temporary.c_str());
    return base::Status::failure(path, error);
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

base::Status syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Status::failure(path, errno);
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    return synced ? base::Status() : base::Status::failure(path, error);
}

base::Status renameDurably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Status::failure(to, errno);
    syncFolderOf(to);  // the rename is made; a folder that cannot be synced still holds it
    return {};
}

namespace {

// The folder name inside at (AT_FDCWD: the current one) opened; with refuseLink, a symbolic link there fails
// with ELOOP, where O_DIRECTORY alone would say ENOTDIR.
base::Result<int> openFolderAt(int at, const std::string& name, bool refuseLink) {
    // O_NOFOLLOW applies only to the last component of name; links in earlier components are still
    // followed.
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuseLink ? O_NOFOLLOW : 0));
    if (fd >= 0) return fd;
    int error = errno;
    struct stat info {};
    // ENOTDIR is checked again with a non-following fstatat, so only a real link at name becomes
    // ELOOP; a plain file keeps ENOTDIR.
    if (refuseLink && error == ENOTDIR && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        error = ELOOP;
    return base::Status::systemFailure(error);
}

}  // namespace

base::Result<Folder> Folder::open(const std::string& path, AtLink atLink) {
    const base::Result<int> fd = openFolderAt(AT_FDCWD, path, atLink == AtLink::Refuse);
    if (!fd.ok()) return fd.status();
    return Folder(fd.value());
}

base::Result<Folder> Folder::openSubfolder(const std::string& name) const {
    const base::Result<int> fd = openFolderAt(fd_, name, true);
    if (!fd.ok()) return fd.status();
    return Folder(fd.value());
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::vector<std::string> Folder::entries() const {
    std::vector<std::string> names;
    // A descriptor of its own for the listing, which closedir closes; this one stays where it is.
    const int listed = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return names;
    // From here on dir owns listed and closedir closes it; only when fdopendir fails is it closed
    // by hand.
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool Folder::holdsRegularFile(const std::string& name) const {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link report itself, so a link to a regular file gives false.
    return ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

base::Status Folder::removeRegularFile(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return base::Status::systemFailure(errno);
    if (!S_ISREG(info.st_mode)) return base::Status::failure(kNotRegularFile);
    // Should a link take the file's place meanwhile, this removes the link, never what it names.
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return base::Status::systemFailure(errno);
    return {};
}

base::Result<std::string> Folder::readRegularFile(const std::string& name, std::size_t maxBytes) const {
    struct stat info {};
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return base::Status::systemFailure(errno);
    // Each kind is told apart before opening: a link gives ELOOP, a folder EISDIR, and anything
    // else but a regular file the generic text.
    if (S_ISLNK(info.st_mode)) return base::Status::systemFailure(ELOOP);
    if (S_ISDIR(info.st_mode)) return base::Status::systemFailure(EISDIR);
    if (!S_ISREG(info.st_mode)) return base::Status::failure(kNotRegularFile);
    // Whatever took its place meanwhile: a link is not followed, a FIFO not waited on.
    int fd = -1;
    do {
        // O_NOFOLLOW turns a link swapped in after the fstatat into an ELOOP failure.
        fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Status::systemFailure(errno);
    const Descriptor file(fd);
    // Looked at again, so info holds the size of what was actually opened.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return base::Status::failure(kNotRegularFile);
    return readOpenFile(fd, info, maxBytes);
}

bool Folder::removeEmptySubfolder(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) return false;
    return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

AppendFile::AppendFile(const std::string& path) {
    do {
        // Mode 0666 is reduced by the umask for a new file; without O_TRUNC, an existing file
        // keeps what it holds.
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        openStatus_ = base::Status::failure(path, errno);
        return;
    }
    struct stat info;
    if (::fstat(fd_, &info) == 0 && info.st_size > 0) initialSize_ = static_cast<std::size_t>(info.st_size);
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

base::Status AppendFile::append(std::string_view bytes) {
    struct stat info;
    // A failed append cuts back to this length; -1 when fstat fails, which rules out cutting back.
    const off_t before = ::fstat(fd_, &info) == 0 ? info.st_size : -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            // Nothing written needs no cut and counts as cut back; otherwise the file is truncated
            // to its known earlier length. Writing 100 bytes to a 500-byte file that stops after
            // 60 cuts it back to 500.
            cutBack_ = done == 0 || (before >= 0 && ::ftruncate(fd_, before) == 0);
            return base::Status::systemFailure(error);
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}
}  // namespace platform
