#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "util/ThrottledReport.h"

namespace {

using namespace std::chrono_literals;

// The first failure is said at once; those held back are said when their period is up, without waiting
// for a next failure to come.
TEST(ThrottledReportTest, HeldBackFailuresAreReportedWhenThePeriodIsUp) {
    testing::internal::CaptureStderr();
    {
        util::ThrottledReport report("Writes failed", 200ms);
        report.count("disk full");
        report.count("disk full");
        report.count("locked");
        std::this_thread::sleep_for(1s);  // no failure after these: only the period can bring the line
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Writes failed: disk full (1 since the last report)\n"
                  "Writes failed: locked (2 since the last report)\n");
        testing::internal::CaptureStderr();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing was left for the end
}

}  // namespace
