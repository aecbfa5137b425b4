#include "app/CTallykeepApp.h"
#include "app/CommandLine.h"

int main(int argc, char** argv) {
    ProgramOptions options;
    if (std::optional<int> exitCode = answerCommandLine(argc, argv, options)) return *exitCode;
    CTallykeepApp application;
    application.initInstance(argc, argv, options);
    return 0;
}
