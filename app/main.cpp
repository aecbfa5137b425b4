#include "app/CTallykeepApp.h"
#include "app/CommandLine.h"

int main(int argc, char** argv) {
    if (std::optional<int> exitCode = answerCommandLine(argc, argv)) return *exitCode;
    CTallykeepApp application;
    application.initInstance(argc, argv);
    return 0;
}
