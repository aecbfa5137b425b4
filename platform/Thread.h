#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Connection threads do little and there may be a thousand of them: a small stack each.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// Starts a detached thread with the given stack size running body. False, with body not run, when no
// thread could be created.
bool startDetachedThread(std::function<void()> body, std::size_t stackSize = kSmallStack);

}  // namespace platform
