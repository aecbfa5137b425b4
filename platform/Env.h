#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/Clock.h"

namespace platform {

// Every path under the installation folder, in one place. A value: copy it freely.
struct Layout {
    std::string folder;  // the installation folder, without a trailing '/'

    // The layout under folder.
    static Layout at(std::string folder);

    std::string licenseFolder() const { return folder + "/License"; }
    std::string database() const { return folder + "/License/license.db"; }
    std::string optionFile() const { return folder + "/License/lmoption.txt"; }
    std::string seatFile() const { return folder + "/License/seats.json"; }
    std::string folderLock() const { return folder + "/License/tallykeep.lock"; }
    std::string statisticsScript() const { return folder + "/License/show_Statistics.sh"; }
    std::string logFolder() const { return folder + "/Log"; }
};

// What only the end-to-end tests change in the programs; production leaves every member unset.
struct TestSettings {
    // The variables the end-to-end tests set for the programs they start.
    static constexpr const char* kHoldWriterForVariable = "TALLYKEEP_TEST_HOLD_WRITER_FOR";
    static constexpr const char* kIdleLimitVariable = "TALLYKEEP_TEST_IDLE_LIMIT_MS";
    static constexpr const char* kPurgePeriodVariable = "TALLYKEEP_TEST_PURGE_PERIOD_MS";
    static constexpr const char* kStalePurgePeriodVariable = "TALLYKEEP_TEST_STALE_PURGE_PERIOD_MS";
    static constexpr const char* kConnectionLinesVariable = "TALLYKEEP_TEST_CONNECTION_LINES";

    // A batch with a write of this client holds the writer for a minute first, as a writer that cannot turn.
    std::string holdWriterFor;
    std::optional<std::chrono::milliseconds> idleLimit;         // instead of the server's 5 minutes
    std::optional<std::chrono::milliseconds> purgePeriod;       // instead of the retention purge's minute
    std::optional<std::chrono::milliseconds> stalePurgePeriod;  // instead of the stale purge's minute
    bool connectionLines = false;                               // a line per connection opened and closed

    // The one place that reads the TALLYKEEP_TEST_* variables. Unparsable or non-positive durations are
    // left unset.
    static TestSettings fromEnvironment();
};

// The surroundings the service hands to what it runs: the clocks, the installation layout and the test
// settings. Made once by the program; outlives everything it is given to.
struct Env {
    const base::Clock& clock;
    Layout layout;
    TestSettings test;
};

}  // namespace platform
