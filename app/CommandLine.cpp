#include "app/CommandLine.h"

#include <string_view>

namespace {

constexpr int kUsageExitCode = 2;

constexpr const char* kUsage =
    "Usage: Tallykeep [--help | --version]\n"
    "\n"
    "Morlun Tallykeep, the usage server of the product suite's client applications. Without options it\n"
    "serves on the port of its options file and shows its window; without a display it runs headless.\n"
    "\n"
    "Options:\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "\n"
    "Environment:\n"
    "  MORLUN_TALLYKEEP  the installation folder, holding License/ (database, options, statistics\n"
    "                    script) and Log/; when unset or empty: $XDG_DATA_HOME/tallykeep, else\n"
    "                    ~/.local/share/tallykeep\n"
    "  QT_QPA_PLATFORM   \"offscreen\" runs it without a window\n";

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }
bool isVersion(std::string_view argument) { return argument == "--version" || argument == "-V"; }

}  // namespace

std::optional<int> answerCommandLine(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    if (argc < 2) return std::nullopt;
    if (argc == 2 && isHelp(argv[1])) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (argc == 2 && isVersion(argv[1])) {
        std::fputs("Tallykeep " TALLYKEEP_VERSION "\n", out);
        return 0;
    }
    int unknown = 1;
    while (unknown < argc && (isHelp(argv[unknown]) || isVersion(argv[unknown]))) ++unknown;
    if (unknown < argc) {
        std::fprintf(err, "Tallykeep: unrecognised argument '%s'\n", argv[unknown]);
    } else {
        std::fputs("Tallykeep: one option at most\n", err);
    }
    std::fputs(kUsage, err);
    return kUsageExitCode;
}
