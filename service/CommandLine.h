#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "status/StatusOptions.h"

// Who a command line belongs to: what its usage errors, its help and its version line say.
struct CommandLineProgram {
    const char* name;     // the program's name, first on its usage errors and its version line
    const char* version;  // the version its --version prints after the name
    const char* usage;    // the usage text, a printf format whose one %s takes StatusOptionParser::kHelp
};

// The options a program has beyond the ones every program shares. One per command line, on one thread.
class OwnOptionParser {
public:
    virtual ~OwnOptionParser() = default;
    // When argv[i] is one of the program's options, takes it and its value (advancing i past the value) and
    // returns true, leaving problem empty or setting it to the usage error the option is ("--listen given
    // twice"). False for any other argument.
    virtual bool take(int argc, const char* const* argv, int& i, std::string& problem) = 0;
    // After the last argument and the status options: the first problem with what was given, as the text a
    // usage error shows; empty when there is none.
    virtual std::string finish() = 0;
};

// The command line every program of the server shares: --help and --version, each alone, the status
// listener's options (StatusOptionParser), and the program's own through own (null when it has none).
//
// Returns the exit code when the command line was answered here: 0 after the help or the version on out,
// 2 after an unknown option or argument, or a bad value, with "NAME: problem" and the usage on err.
// nullopt when the program runs, with status and the program's own options filled in.
std::optional<int> answerCommandLine(const CommandLineProgram& program, int argc, const char* const* argv,
                                     std::optional<StatusOptions>& status, OwnOptionParser* own = nullptr,
                                     std::FILE* out = stdout, std::FILE* err = stderr);
