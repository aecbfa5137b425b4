#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// One shell script run as a child process, without waiting for it. The owner asks running() now and
// then, which also reaps the child once it has ended, so no zombie stays behind; takeEnded() then tells how
// it ended and what it wrote. Destroying the object leaves a running child alone: it finishes on its own
// and init reaps it. One thread only.
class ChildProcess {
public:
    // How the child ended, and the end of what it wrote (at most kMaxKept bytes of each stream).
    struct Ended {
        int exitCode = -1;  // -1 when a signal ended it
        std::string output;
        std::string errors;
    };
    static constexpr long kMaxKept = 64 * 1024;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs "/bin/sh script" with folder as its working directory, standard input from /dev/null, standard
    // output and error into unnamed temporary files of ours (shared with this process when those cannot be
    // made), no other descriptor of this process, its own process group
    // and the program's environment. Our own working directory does not change. False, with nothing
    // started, when a child still runs, when folder is not a directory, when script is not a readable
    // regular file or when the child cannot be created.
    bool startScript(const std::string& folder, const std::string& script);

    // True while the child started last has not ended; reaps it when it has.
    bool running();

    // Once running() has turned false for a child: how it ended, once; nothing before or after that.
    std::optional<Ended> takeEnded();

private:
    void closeCaptures();

    pid_t pid_ = -1;
    int outputFd_ = -1;  // the child's standard output and error, while they are ours to read
    int errorsFd_ = -1;
    std::optional<Ended> ended_;
};

}  // namespace platform
