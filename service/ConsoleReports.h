#pragma once

#include <string>

#include "store/StoreReports.h"

// The store's reports as lines on standard error, as the programs write them. Stateless: one may serve
// any number of stores, from any thread.
class ConsoleReports final : public StoreReports {
public:
    void error(const std::string& line) override;
    void warning(const std::string& line) override;
};
