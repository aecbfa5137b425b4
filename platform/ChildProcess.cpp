#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace platform {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr int kFirstPrivateDescriptor = 3;  // 0 to 2 are the standard streams

bool isDirectory(const std::string& path) {
    struct stat attributes;
    return ::stat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
}

bool isReadableFile(const std::string& path) {
    struct stat attributes;
    return ::stat(path.c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// Owns the spawn attributes and file actions for one posix_spawn call.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool prepare(const std::string& folder, int output, int errors) {
        // A clean signal state: nothing blocked, every handled signal back to its default.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // Its own process group, so that a signal meant for the server does not cut a report short.
        return posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0 &&
               posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
               (output < 0 || posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO) == 0) &&
               (errors < 0 || posix_spawn_file_actions_adddup2(&actions_, errors, STDERR_FILENO) == 0) &&
               posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               // Sockets and files of the server stay ours even where one was opened without close-on-exec.
               posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstPrivateDescriptor) == 0 &&
               posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()) == 0;
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// An unnamed temporary file: created and unlinked at once, so nothing is left behind; -1 when impossible.
int unnamedFile() {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/tallykeep-script-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

// The last `limit` bytes of the file.
std::string tailOf(int fd, long limit) {
    struct stat attributes {};
    if (fd < 0 || ::fstat(fd, &attributes) != 0) return {};
    const off_t from = attributes.st_size > limit ? attributes.st_size - limit : 0;
    std::string text(static_cast<std::size_t>(attributes.st_size - from), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

}  // namespace

ChildProcess::~ChildProcess() { closeCaptures(); }

void ChildProcess::closeCaptures() {
    if (outputFd_ >= 0) ::close(outputFd_);
    if (errorsFd_ >= 0) ::close(errorsFd_);
    outputFd_ = errorsFd_ = -1;
}

bool ChildProcess::startScript(const std::string& folder, const std::string& script) {
    if (running()) return false;
    if (!isDirectory(folder) || !isReadableFile(script)) return false;
    closeCaptures();
    ended_.reset();
    outputFd_ = unnamedFile();
    errorsFd_ = unnamedFile();
    SpawnSetup setup;
    if (!setup.prepare(folder, outputFd_, errorsFd_)) {
        closeCaptures();
        return false;
    }
    std::string shell = kShell;
    std::string scriptArgument = script;
    char* argv[] = {shell.data(), scriptArgument.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, kShell, setup.actions(), setup.attributes(), argv, environ) != 0) {
        closeCaptures();
        return false;
    }
    pid_ = pid;
    return true;
}

std::optional<ChildProcess::Ended> ChildProcess::takeEnded() { return std::exchange(ended_, std::nullopt); }

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return true;
    // Ended and reaped now, or already reaped elsewhere (ECHILD): either way it runs no more.
    Ended ended;
    if (result == pid_ && WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
    ended.output = tailOf(outputFd_, kMaxKept);
    ended.errors = tailOf(errorsFd_, kMaxKept);
    closeCaptures();
    ended_ = std::move(ended);
    pid_ = -1;
    return false;
}

}  // namespace platform
