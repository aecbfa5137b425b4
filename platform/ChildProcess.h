#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// One shell script run as a child process, without waiting for it. The owner asks running() now and
// then, which also reaps the child once it has ended, so no zombie stays behind. Destroying the object
// leaves a running child alone: it finishes on its own and init reaps it. One thread only.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs "/bin/sh script" with folder as its working directory, standard input from /dev/null, standard
    // output and error shared with this process, no other descriptor of this process, its own process group
    // and the program's environment. Our own working directory does not change. False, with nothing
    // started, when a child still runs, when folder is not a directory, when script is not a readable
    // regular file or when the child cannot be created.
    bool startScript(const std::string& folder, const std::string& script);

    // True while the child started last has not ended; reaps it when it has.
    bool running();

private:
    pid_t pid_ = -1;
};

}  // namespace platform
