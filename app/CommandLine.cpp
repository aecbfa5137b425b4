/*
 * Binds this program's name, version and usage text to the command-line handling shared by the
 * programs. answerDesktopCommandLine only forwards to that shared handling.
 */
#include "app/CommandLine.h"

#include "service/CommandLine.h"

namespace {

// The %s marks a slot in the Options list after -V; kProgram carries this text to
// answerCommandLine.
constexpr const char* kUsage =
    "Usage: Tallykeep [--help | --version]\n"
    "       Tallykeep [--status ADDR:PORT [--status-token-file FILE] [--web.config.file FILE\n"
    "                 [--status-admins USER[,USER...]]] [--reports-dir DIR]]\n"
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

constexpr CommandLineProgram kProgram{"Tallykeep", TALLYKEEP_VERSION, kUsage};

}  // namespace

std::optional<int> answerDesktopCommandLine(int argc, const char* const* argv, ProgramOptions& options, std::FILE* out,
                                            std::FILE* err) {
    // Only the status listener's options get filled in, and answerCommandLine's result passes
    // through unchanged.
    return answerCommandLine(kProgram, argc, argv, options.status, nullptr, out, err);
}
