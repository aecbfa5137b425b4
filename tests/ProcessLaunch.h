#pragma once

// Starting a program as a process, for the tests and benchmarks that talk to the real thing.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// This process's environment without the variables named in dropped (bare names), then added.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& dropped,
                                                const std::vector<std::string>& added) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) environment.emplace_back(variable);
    }
    environment.insert(environment.end(), added.begin(), added.end());
    return environment;
}

// Starts argv[0] (a path) with the environment given, standard input from /dev/null, and standard output
// and error into the files named (created or emptied; "/dev/null" discards). The process id, or -1 when it
// could not be started. The caller waits for it.
inline pid_t spawnProgram(std::vector<std::string> argv, std::vector<std::string> environment,
                          const std::string& outPath, const std::string& errPath) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace testsupport
