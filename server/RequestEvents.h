#pragma once

#include <string>

// What the usage server tells whoever shows it, from connection threads: every request as it is logged,
// and that the set of open uses may have changed. Implementations must return at once and never wait
// for another thread (the window marks a change and shows it later). The defaults do nothing, for a
// server nobody watches.
class RequestEvents {
public:
    virtual ~RequestEvents() = default;
    // A request's text, before anything else happens to it.
    virtual void requestLogged(const std::string& text) { (void)text; }
    virtual void usesChanged() {}

    // Events that go nowhere.
    static RequestEvents& none();
};
