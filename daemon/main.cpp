/*
 * Lets the command line settle the exit alone, else runs the daemon.
 */
#include "daemon/CommandLine.h"
#include "daemon/Daemon.h"

int main(int argc, char** argv) {
    DaemonOptions options;
    if (std::optional<int> exitCode = answerDaemonCommandLine(argc, argv, options)) return *exitCode;
    return runDaemon(options);
}
