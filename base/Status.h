#pragma once

#include <string>
#include <utility>

namespace base {

// The outcome of an operation that can fail and reports to its caller: success, or a message saying what
// failed and, where a system call failed, the system's error number. Every layer returns it the same way;
// what a person reads is built from it by text() alone, so the wording of the system's errors lives in one
// place.
class [[nodiscard]] Status {
public:
    // Success.
    Status() = default;

    // A failure. message says what failed ("cannot listen on port 7529"); systemError is errno's value
    // when a system call failed, else 0.
    static Status failure(std::string message, int systemError = 0) { return Status(std::move(message), systemError); }
    // A failed system call, described by the system's text alone.
    static Status systemFailure(int systemError) { return Status({}, systemError); }
    // A failure a caller tells apart from others by the operation's own result code.
    static Status coded(int code, std::string message, int systemError = 0) {
        Status status(std::move(message), systemError);
        status.code_ = code;
        return status;
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& message() const { return message_; }
    int systemError() const { return systemError_; }
    // The operation's own result code: 0 on success and for failures made without one.
    int code() const { return code_; }

    // "message: system text", "message" or "system text", whichever parts there are; empty on success.
    std::string text() const;

    // The system's text for an errno value; "is a directory" for EISDIR.
    static std::string systemErrorText(int systemError);

private:
    Status(std::string message, int systemError)
        : failed_(true), message_(std::move(message)), systemError_(systemError) {}

    bool failed_ = false;
    std::string message_;
    int systemError_ = 0;
    int code_ = 0;
};

// A value, or the Status that says why there is none.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status failure) : status_(std::move(failure)) {}

    bool ok() const { return status_.ok(); }
    explicit operator bool() const { return ok(); }
    const Status& status() const { return status_; }
    // Only when ok().
    T& value() { return value_; }
    const T& value() const { return value_; }

private:
    T value_{};
    Status status_;
};

}  // namespace base
