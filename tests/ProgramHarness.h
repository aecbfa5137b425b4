#pragma once

// The real program started as a process on a temporary installation folder, for the tests that talk to
// it over loopback as clients, scrapers and an administrator would.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessLaunch.h"
#include "TestSupport.h"

namespace harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous, as only a fault reaches them: sanitizer builds start Qt slowly, and a loaded 2-core machine
// runs several programs at once.
constexpr auto kStartDeadline = 60s;
constexpr auto kExitDeadline = 60s;
constexpr auto kPollStep = 20ms;

inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The shared temporary installation with a License/lmoption.txt that names a free usage port (or the one
// given), not named in this process's environment (the program is told it), beside it a runtime folder for
// the single-instance lock, and a free port for the status listener.
class Installation {
public:
    explicit Installation(std::optional<long> usagePort = std::nullopt)
        : folder_({.named = false, .optionsFile = true, .usagePort = usagePort}),
          root(folder_.workFolder()),
          install(folder_.root()),
          runtime(root / "run"),
          port(folder_.port()),
          statusPort(testsupport::freePort()) {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    std::string databasePath() const { return folder_.database(); }
    fs::path seatFile() const { return folder_.seatFile(); }
    std::string statusAddress() const { return "127.0.0.1:" + std::to_string(statusPort); }
    // The lines of every daily log file, without their CR LF.
    std::vector<std::string> logLines() const { return folder_.logLines(); }

private:
    testsupport::TempInstall folder_;  // first: the paths below are its

public:
    fs::path root;  // the temporary folder: the installation, the runtime folder, the programs' output
    fs::path install;
    fs::path runtime;
    long port = -1;
    int statusPort = -1;
};

// The program the tests start: set by a test's fixture (the end-to-end cases run against both programs),
// else the one the test was built for.
#ifdef TALLYKEEP_PROGRAM
inline std::string programUnderTest = TALLYKEEP_PROGRAM;
#else
inline std::string programUnderTest;
#endif

// Only tests set it: the daemon writes the desktop program's line per accepted connection, for tests
// that count the accepts.
inline const std::string kConnectionLines = std::string(platform::TestSettings::kConnectionLinesVariable) + "=1";

// What a test changes in the program's start and surroundings.
struct Surroundings {
    std::vector<std::string> arguments{};    // after the program's path
    std::vector<std::string> environment{};  // extra NAME=value entries
    int descriptorLimit = 0;                 // soft and hard limit of open descriptors; 0 leaves it
    std::string standardOutput{};            // where standard output goes instead of the test's file
};

// The program started on an installation, without a display, its output kept in files named after it.
// Killed if a test leaves it running.
class Program {
public:
    Program(const Installation& installation, const std::string& name, const Surroundings& surroundings = {})
        : out_(installation.root / (name + ".out")), err_(installation.root / (name + ".err")) {
        std::vector<std::string> added{"MORLUN_TALLYKEEP=" + installation.install.string(),
                                       "XDG_RUNTIME_DIR=" + installation.runtime.string()};
        added.insert(added.end(), surroundings.environment.begin(), surroundings.environment.end());
        std::vector<std::string> argv{programUnderTest};
        if (surroundings.descriptorLimit > 0) {
            // A shell sets the descriptor limit, then becomes the program (same process id).
            argv = {"/bin/sh", "-c",
                    "ulimit -n " + std::to_string(surroundings.descriptorLimit) + " && exec \"$0\" \"$@\"",
                    programUnderTest};
        }
        argv.insert(argv.end(), surroundings.arguments.begin(), surroundings.arguments.end());
        pid_ = testsupport::spawnProgram(
            argv, testsupport::environmentWith(kDropped, added),
            surroundings.standardOutput.empty() ? out_.string() : surroundings.standardOutput, err_.string());
    }

    ~Program() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit code once the program has ended within the deadline (128 + the signal when one killed
    // it); nullopt while it still runs.
    std::optional<int> waitExit(Clock::duration deadline = kExitDeadline) {
        const auto end = Clock::now() + deadline;
        while (running() && Clock::now() < end) std::this_thread::sleep_for(kPollStep);
        if (!status_) return std::nullopt;
        if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
        return 128 + WTERMSIG(*status_);
    }

    // Asks the program to end, as the service manager does, and waits for its exit code.
    std::optional<int> stop() {
        signal(SIGTERM);
        return waitExit();
    }

    // Waits until a connection to the port succeeds (a probe sends nothing, so nothing is logged).
    bool waitUntilServing(int port) {
        return waitFor([&] { return testsupport::Client(port).connected(); });
    }

    // Waits until standard error holds text.
    bool waitForError(const std::string& text) {
        return waitFor([&] { return standardError().find(text) != std::string::npos; });
    }

    // Waits while the program runs until done() holds.
    template <typename Done>
    bool waitFor(Done done) {
        const auto end = Clock::now() + kStartDeadline;
        while (Clock::now() < end) {
            if (done()) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(kPollStep);
        }
        return false;
    }

    std::string standardOutput() const { return readFile(out_); }
    std::string standardError() const { return readFile(err_); }

private:
    // The test decides these; a display in the test's environment must not reach the program either.
    inline static const std::vector<std::string> kDropped{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                                          "MORLUN_TALLYKEEP", "XDG_RUNTIME_DIR"};

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace harness
