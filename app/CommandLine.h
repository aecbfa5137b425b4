#pragma once

#include <cstdio>
#include <optional>

// The program's command line: --help and --version, nothing else. Runs before anything of Qt exists.
//
// Returns the exit code when the command line was answered here: 0 after the help or the version on out,
// 2 after an unknown option or argument with the usage on err. nullopt when there are no arguments and the
// program runs as usual.
std::optional<int> answerCommandLine(int argc, const char* const* argv, std::FILE* out = stdout,
                                     std::FILE* err = stderr);
