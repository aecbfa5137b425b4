/*
 * Runs callables on detached pthreads and keeps finished ones for reuse. startDetachedThread hands
 * the body to the new thread on the heap. KeptThreads counts its threads under lock_, and a thread
 * that ends its task either takes a queued task through taskGiven_ or leaves. run queues a task
 * only when an unclaimed idle thread can take it, and otherwise starts a new thread. The
 * destructor sets stopping_, wakes every waiter and waits on threadLeft_ until threads_ reaches
 * zero.
 */
#include "platform/Thread.h"

#include <pthread.h>

#include <memory>

namespace platform {
namespace {

void* run(void* argument) {
    // Takes ownership of the callable that startDetachedThread released, so it is deleted once
    // body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

bool startDetachedThread(std::function<void()> body, std::size_t stackSize) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, stackSize);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run, owned.get()) == 0;
    pthread_attr_destroy(&attributes);
    // On failure owned still holds body and deletes it without running it.
    if (started) owned.release();  // the thread owns it now
    return started;
}

KeptThreads::KeptThreads(std::size_t keepIdle, std::size_t stackSize) : keepIdle_(keepIdle), stackSize_(stackSize) {}

KeptThreads::~KeptThreads() {
    std::unique_lock lock(lock_);
    stopping_ = true;
    taskGiven_.notify_all();
    threadLeft_.wait(lock, [this] { return threads_ == 0; });
}

bool KeptThreads::run(std::function<void()> task) {
    {
        std::lock_guard lock(lock_);
        // Queues only when idle threads outnumber queued tasks: with 2 idle and 1 queued, one
        // thread is free, so the task waits for it; with 1 idle and 1 queued, a new thread starts.
        if (idle_ > tasks_.size()) {
            tasks_.push_back(std::move(task));
            taskGiven_.notify_one();
            return true;
        }
        // Counted before the thread exists so the destructor waits for it; undone below if the
        // start fails.
        ++threads_;
    }
    auto body = [this, first = std::move(task)]() mutable { serve(std::move(first)); };
    if (startDetachedThread(std::move(body), stackSize_)) return true;
    std::lock_guard lock(lock_);
    --threads_;
    threadLeft_.notify_all();
    return false;
}

std::size_t KeptThreads::idleThreads() {
    std::lock_guard lock(lock_);
    // Idle threads already claimed by a queued task are not counted.
    return idle_ - tasks_.size();
}

void KeptThreads::serve(std::function<void()> task) {
    std::unique_lock lock(lock_, std::defer_lock);
    for (;;) {
        task();
        task = nullptr;  // what it holds goes now, not with the next task
        lock.lock();
        // With keepIdle 0, every thread leaves after its first task.
        if (stopping_ || idle_ >= keepIdle_) break;
        ++idle_;
        taskGiven_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (tasks_.empty()) break;  // stopping
        task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
    }
    --threads_;
    threadLeft_.notify_all();
    // Letting go of the lock is the last touch of this object: the destructor may go on from here.
}

}  // namespace platform
