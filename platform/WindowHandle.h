#pragma once

#include <cstdint>

namespace platform {

// Window messages the server sends to the views (WM_USER + 1 and + 2 where they were born).
inline constexpr unsigned kUsageChanged = 1025;
inline constexpr unsigned kLogChanged = 1026;

// A window that other threads can send a message to; the handler runs on the UI thread (a direct call
// when the caller is the UI thread). The two change notifications above do not wait for it: they mark the
// window changed and return 0 at once, and the window handles every change marked since its last turn
// soon after. Once the program is shutting down a send returns 0 at once without running anything, so no
// sender waits forever or reaches a destroyed window.
class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual std::intptr_t sendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

}  // namespace platform
