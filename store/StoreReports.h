#pragma once

#include <string>

// Where the store tells what no caller waits for and an administrator should read: a file that was
// replaced, records whose times cannot be trusted, writes kept for the next start or lost, a log that
// cannot be emptied. The store never prints; whoever makes it hands it one of these (the service writes
// the lines to standard error). Called from any of the store's threads; must outlive the store.
class StoreReports {
public:
    virtual ~StoreReports() = default;
    virtual void error(const std::string& line) = 0;
    virtual void warning(const std::string& line) = 0;
};
