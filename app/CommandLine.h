#pragma once

#include <cstdio>
#include <optional>

#include "status/StatusOptions.h"

// What the command line asks the program to run with.
struct ProgramOptions {
    std::optional<StatusOptions> status;  // --status ADDR:PORT [--status-token-file FILE]
};

// The program's command line: the one every program shares (answerCommandLine), --help, --version and the
// status listener's options, with nothing of its own. Runs before anything of Qt exists.
//
// Returns the exit code when the command line was answered here: 0 after the help or the version on out,
// 2 after an unknown option or argument, or a bad value, with the usage on err. nullopt when the program
// runs as usual, with options filled in.
std::optional<int> answerDesktopCommandLine(int argc, const char* const* argv, ProgramOptions& options,
                                            std::FILE* out = stdout, std::FILE* err = stderr);
