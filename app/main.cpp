/*
 * Answers desktop command-line requests and exits with their code; otherwise runs the application
 * with the parsed options.
 */
#include "app/CTallykeepApp.h"
#include "app/CommandLine.h"

int main(int argc, char** argv) {
    ProgramOptions options;
    if (std::optional<int> exitCode = answerDesktopCommandLine(argc, argv, options)) return *exitCode;
    CTallykeepApp application;
    return application.initInstance(argc, argv, options);
}
