#include "app/CommandLine.h"

#include <string>
#include <string_view>

namespace {

constexpr int kUsageExitCode = 2;
constexpr std::string_view kStatusOption = "--status";
constexpr std::string_view kTokenOption = "--status-token-file";

constexpr const char* kUsage =
    "Usage: Tallykeep [--help | --version]\n"
    "       Tallykeep [--status ADDR:PORT [--status-token-file FILE]]\n"
    "\n"
    "Morlun Tallykeep, the usage server of the product suite's client applications. Without options it\n"
    "serves on the port of its options file and shows its window; without a display it runs headless.\n"
    "\n"
    "Options:\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "  --status ADDR:PORT         also serve the live status over HTTP on ADDR:PORT (e.g. 127.0.0.1:9529;\n"
    "                             an IPv6 address in brackets): /metrics for Prometheus, /api/v1/status,\n"
    "                             /api/v1/uses, /api/v1/modules and a status page at /. Read-only.\n"
    "  --status-token-file FILE   the file holding the token every status request must send as\n"
    "                             \"Authorization: Bearer TOKEN\"; needed unless ADDR is a loopback\n"
    "                             address, and readable by its owner only\n"
    "\n"
    "Environment:\n"
    "  MORLUN_TALLYKEEP  the installation folder, holding License/ (database, options, statistics\n"
    "                    script, optional seats.json) and Log/; when unset or empty: $XDG_DATA_HOME/tallykeep,\n"
    "                    else ~/.local/share/tallykeep\n"
    "  QT_QPA_PLATFORM   \"offscreen\" runs it without a window\n";

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }
bool isVersion(std::string_view argument) { return argument == "--version" || argument == "-V"; }

int usageError(std::FILE* err, const std::string& problem) {
    std::fprintf(err, "Tallykeep: %s\n", problem.c_str());
    std::fputs(kUsage, err);
    return kUsageExitCode;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; advances i past it.
std::optional<std::string> optionValue(std::string_view name, int argc, const char* const* argv, int& i) {
    const std::string_view argument = argv[i];
    if (argument == name) {
        if (i + 1 >= argc) return std::nullopt;
        return std::string(argv[++i]);
    }
    return std::string(argument.substr(name.size() + 1));
}

bool isOption(std::string_view argument, std::string_view name) {
    return argument == name ||
           (argument.size() > name.size() && argument.substr(0, name.size()) == name && argument[name.size()] == '=');
}

}  // namespace

std::optional<int> answerCommandLine(int argc, const char* const* argv, ProgramOptions& options, std::FILE* out,
                                     std::FILE* err) {
    if (argc < 2) return std::nullopt;
    if (argc == 2 && isHelp(argv[1])) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (argc == 2 && isVersion(argv[1])) {
        std::fputs("Tallykeep " TALLYKEEP_VERSION "\n", out);
        return 0;
    }
    std::optional<std::string> address;
    std::optional<std::string> tokenFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (isHelp(argument) || isVersion(argument)) return usageError(err, "--help and --version stand alone");
        const bool status = isOption(argument, kStatusOption);
        const bool token = isOption(argument, kTokenOption);
        if (!status && !token) return usageError(err, "unrecognised argument '" + std::string(argument) + "'");
        std::optional<std::string>& slot = status ? address : tokenFile;
        const std::string_view name = status ? kStatusOption : kTokenOption;
        if (slot) return usageError(err, std::string(name) + " given twice");
        slot = optionValue(name, argc, argv, i);
        if (!slot || slot->empty()) return usageError(err, std::string(name) + " needs a value");
    }
    if (!address) return usageError(err, "--status-token-file needs --status");
    options.status = parseStatusAddress(*address);
    if (!options.status) {
        return usageError(
            err, "--status wants ADDR:PORT with a numeric address and a port from 1 to 65535, not '" + *address + "'");
    }
    if (tokenFile) options.status->tokenFile = *tokenFile;
    return std::nullopt;
}
