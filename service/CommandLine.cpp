/*
 * Answers the command line every program shares. A lone help or version argument is printed and
 * ends the run with 0. Otherwise each argument goes to the status parser first, then to the
 * program's own parser. The first argument neither takes, or the first problem reported, ends the
 * run as a usage error.
 */
#include "service/CommandLine.h"

#include <string_view>

namespace {

constexpr int kUsageExitCode = 2;

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }
bool isVersion(std::string_view argument) { return argument == "--version" || argument == "-V"; }

int usageError(const CommandLineProgram& program, std::FILE* err, const std::string& problem) {
    std::fprintf(err, "%s: %s\n", program.name, problem.c_str());
    std::fprintf(err, program.usage, StatusOptionParser::kHelp);
    return kUsageExitCode;
}

}  // namespace

std::optional<int> answerCommandLine(const CommandLineProgram& program, int argc, const char* const* argv,
                                     std::optional<StatusOptions>& status, OwnOptionParser* own, std::FILE* out,
                                     std::FILE* err) {
    // These are answered only as the sole argument: "prog --help" prints the usage and returns 0,
    // while "prog --help --x" reaches the loop and is refused.
    if (argc == 2 && isHelp(argv[1])) {
        std::fprintf(out, program.usage, StatusOptionParser::kHelp);
        return 0;
    }
    if (argc == 2 && isVersion(argv[1])) {
        std::fprintf(out, "%s %s\n", program.name, program.version);
        return 0;
    }
    StatusOptionParser statusParser;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (isHelp(argument) || isVersion(argument))
            return usageError(program, err, "--help and --version stand alone");
        // The status parser is asked first, so it gets any option both parsers would take.
        if (statusParser.take(argc, argv, i)) continue;
        std::string problem;
        // take returning false means the argument is not the program's option; true with a problem
        // set means it is, but with a bad value.
        if (own == nullptr || !own->take(argc, argv, i, problem))
            return usageError(program, err, "unrecognised argument '" + std::string(argument) + "'");
        if (!problem.empty()) return usageError(program, err, problem);
    }
    base::Result<std::optional<StatusOptions>> parsed = statusParser.finish();
    if (!parsed.ok()) return usageError(program, err, parsed.status().message());
    if (own != nullptr) {
        if (const std::string problem = own->finish(); !problem.empty()) return usageError(program, err, problem);
    }
    // status is written only here, so every usage error leaves the caller's value untouched.
    status = std::move(parsed.value());
    return std::nullopt;
}
