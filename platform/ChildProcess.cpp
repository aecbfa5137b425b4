#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

    bool prepare(const std::string& folder) {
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

}  // namespace

bool ChildProcess::startScript(const std::string& folder, const std::string& script) {
    if (running()) return false;
    if (!isDirectory(folder) || !isReadableFile(script)) return false;
    SpawnSetup setup;
    if (!setup.prepare(folder)) return false;
    std::string shell = kShell;
    std::string scriptArgument = script;
    char* argv[] = {shell.data(), scriptArgument.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, kShell, setup.actions(), setup.attributes(), argv, environ) != 0) return false;
    pid_ = pid;
    return true;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return true;
    // Ended and reaped now, or already reaped elsewhere (ECHILD): either way it runs no more.
    pid_ = -1;
    return false;
}

}  // namespace platform
