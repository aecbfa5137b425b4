#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "util/ThrottledReport.h"

namespace {

using namespace std::chrono_literals;

// Standard error into a temporary file while it lives, read back as it grows.
class StandardErrorFile {
public:
    StandardErrorFile() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::mkstemp(path_);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StandardErrorFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::unlink(path_);
    }
    StandardErrorFile(const StandardErrorFile&) = delete;
    StandardErrorFile& operator=(const StandardErrorFile&) = delete;

    std::string text() const {
        std::ostringstream content;
        content << std::ifstream(path_, std::ios::binary).rdbuf();
        return content.str();
    }
    // Waits until the file holds expected (or more); the text then.
    std::string waitFor(const std::string& expected) const {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (text().size() < expected.size() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return text();
    }

private:
    char path_[32] = "/tmp/tallykeep-stderr-XXXXXX";
    int saved_ = -1;
};

// The first failure is said at once; those held back are said when their period is up, without waiting
// for a next failure to come.
TEST(ThrottledReportTest, HeldBackFailuresAreReportedWhenThePeriodIsUp) {
    const std::string first = "Writes failed: disk full (1 since the last report)\n";
    const std::string expected = first + "Writes failed: locked (3 since the last report)\n";
    StandardErrorFile standardError;
    {
        base::ManualClock clock;
        util::ThrottledReport report("Writes failed", 1min, clock);
        report.count("disk full");
        report.count("disk full");
        report.count("locked");
        // The clock stands still: the period cannot be up, so only the first line is out.
        EXPECT_EQ(standardError.text(), first);
        clock.advance(59s);
        report.count("locked");  // still within the period: held back with the others
        EXPECT_EQ(standardError.text(), first);
        clock.advance(1s);
        // No failure after the turn: only the period can bring the line, before the report ends.
        EXPECT_EQ(standardError.waitFor(expected), expected);
    }
    EXPECT_EQ(standardError.text(), expected);  // nothing was left for the end
}

}  // namespace
