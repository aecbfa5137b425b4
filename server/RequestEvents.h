#pragma once

#include <chrono>
#include <string>
#include <string_view>

// What the usage server tells whoever shows or counts it, from connection threads, any number at once:
// every request as it is logged, that the set of open uses may have changed, and what each request came
// to. Implementations must be thread-safe, return at once and never wait for another thread (the window
// marks a change and shows it later). The defaults do nothing, for a server nobody watches.
class RequestEvents {
public:
    virtual ~RequestEvents() = default;
    // A request's text, before anything else happens to it.
    virtual void requestLogged(const std::string& text) { (void)text; }
    virtual void usesChanged() {}
    // After the reply: command is connect, isconnect, disconnect or other; result ok, already_registered,
    // failed or ignored; module the connect's module name (empty for the other commands); took runs from
    // the request's arrival to its reply. The connection thread waits for the call.
    virtual void requestHandled(std::string_view command, std::string_view module, std::string_view result,
                                std::chrono::nanoseconds took) {
        (void)command, (void)module, (void)result, (void)took;
    }

    // Events that go nowhere.
    static RequestEvents& none();
};
