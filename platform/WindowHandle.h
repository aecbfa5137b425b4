#pragma once

#include <cstdint>

namespace platform {

// Window messages the server sends to the views (WM_USER + 1 and + 2 where they were born).
inline constexpr unsigned kUsageChanged = 1025;
inline constexpr unsigned kLogChanged = 1026;

// A window that other threads can send a message to. sendMessage runs the window's handler on the UI
// thread and returns its result once it has run (a direct call when the caller is the UI thread).
// Once the program is shutting down it returns 0 at once without running the handler, so no sender waits
// forever or reaches a destroyed window.
class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual std::intptr_t sendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

}  // namespace platform
