/*
 * Ends the process through a mutex-guarded replacement function when one is set, else through
 * _exit.
 */
#include "platform/ExitProcess.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex replacementMutex;
ProcessExit replacement;  // Guarded by replacementMutex.

}  // namespace

void exitProcess(int code) {
    ProcessExit exit;
    {
        std::lock_guard lock(replacementMutex);
        // Copied under the lock and called outside it, so a replacement may call setProcessExit
        // itself.
        exit = replacement;
    }
    if (exit) {
        exit(code);
        return;
    }
    std::fflush(stdout);
    ::_exit(code);
}

void setProcessExit(ProcessExit next) {
    std::lock_guard lock(replacementMutex);
    replacement = std::move(next);
}

}  // namespace platform
