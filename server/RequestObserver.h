#pragma once

#include <chrono>
#include <string_view>

// Hears about every handled request, for counting them. Set on the Server before it starts; called by
// connection threads, any number at once, so an implementation must be thread-safe and quick: the
// request's reply has been sent, but its connection thread waits for the call.
class RequestObserver {
public:
    virtual ~RequestObserver() = default;

    // command: connect, isconnect, disconnect or other; result: ok, already_registered, failed or
    // ignored. module is the connect's module name (empty for the other commands); took runs from the
    // request's arrival to its reply.
    virtual void requestHandled(std::string_view command, std::string_view module, std::string_view result,
                                std::chrono::nanoseconds took) = 0;
};
