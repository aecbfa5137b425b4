#include "app/CommandLine.h"

#include <string>
#include <string_view>

namespace {

constexpr int kUsageExitCode = 2;
constexpr const char* kUsage =
    "Usage: Tallykeep [--help | --version]\n"
    "       Tallykeep [--status ADDR:PORT [--status-token-file FILE] [--web.config.file FILE\n"
    "                 [--status-admins USER[,USER...]]]]\n"
    "\n"
    "Morlun Tallykeep, the usage server of the product suite's client applications. Without options it\n"
    "serves on the port of its options file and shows its window; without a display it runs headless.\n"
    "\n"
    "Options:\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "%s"
    "\n"
    "Environment:\n"
    "  MORLUN_TALLYKEEP  the installation folder, holding License/ (database, its history of uses older\n"
    "                    than the retention, options, statistics script, optional seats.json) and Log/;\n"
    "                    when unset or empty: $XDG_DATA_HOME/tallykeep,\n"
    "                    else ~/.local/share/tallykeep\n"
    "  QT_QPA_PLATFORM   \"offscreen\" runs it without a window\n";

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }
bool isVersion(std::string_view argument) { return argument == "--version" || argument == "-V"; }

int usageError(std::FILE* err, const std::string& problem) {
    std::fprintf(err, "Tallykeep: %s\n", problem.c_str());
    std::fprintf(err, kUsage, StatusOptionParser::kHelp);
    return kUsageExitCode;
}

}  // namespace

std::optional<int> answerCommandLine(int argc, const char* const* argv, ProgramOptions& options, std::FILE* out,
                                     std::FILE* err) {
    if (argc < 2) return std::nullopt;
    if (argc == 2 && isHelp(argv[1])) {
        std::fprintf(out, kUsage, StatusOptionParser::kHelp);
        return 0;
    }
    if (argc == 2 && isVersion(argv[1])) {
        std::fputs("Tallykeep " TALLYKEEP_VERSION "\n", out);
        return 0;
    }
    StatusOptionParser status;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (isHelp(argument) || isVersion(argument)) return usageError(err, "--help and --version stand alone");
        if (!status.take(argc, argv, i))
            return usageError(err, "unrecognised argument '" + std::string(argument) + "'");
    }
    base::Result<std::optional<StatusOptions>> parsed = status.finish();
    if (!parsed.ok()) return usageError(err, parsed.status().message());
    options.status = std::move(parsed.value());
    return std::nullopt;
}
