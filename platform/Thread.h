#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

// Connection threads do little and there may be a thousand of them: a small stack each.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// Starts a detached thread with the given stack size running body. False, with body not run, when no
// thread could be created.
bool startDetachedThread(std::function<void()> body, std::size_t stackSize = kSmallStack);

// Runs each task on a thread of its own, as startDetachedThread does, but keeps up to keepIdle threads
// waiting after their task for the next one: a new thread costs more than a short connection's whole work
// (its stack is mapped and zeroed, the kernel copies the process's state), and clients connect anew for
// most requests.
//
// Owned by whoever starts the tasks; it must end every task (as a server ends its connections) before
// the destructor, which then waits for the kept threads to leave. Any thread may call run.
class KeptThreads {
public:
    explicit KeptThreads(std::size_t keepIdle, std::size_t stackSize = kSmallStack);
    ~KeptThreads();
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;

    // Hands task to a waiting thread, or starts one. False, with task not run, when no thread could be
    // created.
    bool run(std::function<void()> task);
    // Threads waiting for a task now.
    std::size_t idleThreads();

private:
    void serve(std::function<void()> task);

    const std::size_t keepIdle_;
    const std::size_t stackSize_;
    std::mutex lock_;
    std::condition_variable taskGiven_;
    std::condition_variable threadLeft_;
    std::deque<std::function<void()>> tasks_;  // given, not taken yet. Guarded by lock_.
    std::size_t idle_ = 0;                     // threads waiting for a task. Guarded by lock_.
    std::size_t threads_ = 0;                  // threads started and not gone. Guarded by lock_.
    bool stopping_ = false;                    // Guarded by lock_.
};

}  // namespace platform
