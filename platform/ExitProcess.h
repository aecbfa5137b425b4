#pragma once

#include <functional>

namespace platform {

// Ends the process at once with code: standard output is flushed first, then no destructor and no atexit
// handler runs. Whatever must not be lost has to be closed by the caller before. A test may install a
// replacement; an empty function restores the real exit.
void exitProcess(int code);

using ProcessExit = std::function<void(int code)>;
void setProcessExit(ProcessExit replacement);

}  // namespace platform
