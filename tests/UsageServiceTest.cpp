#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "base/Status.h"
#include "platform/Socket.h"
#include "service/UsageService.h"

namespace {

TEST(ListenErrorTextTest, ThreeForms) {
    EXPECT_EQ(UsageService::listenErrorText(base::Status::coded(10056, "already listening")),
              "Error to run license server\nError code: 10056");
    EXPECT_EQ(UsageService::listenErrorText(base::Status::coded(5, "bind failed", EADDRINUSE)),
              platform::systemErrorText(EADDRINUSE));
    EXPECT_FALSE(platform::systemErrorText(EADDRINUSE).empty());
}

// What the service reads and writes lies under the layout it was given, whatever MORLUN_TALLYKEEP names:
// the options file (its port), the database and the daily log.
TEST(UsageServiceTest, KeepsEverythingUnderTheLayoutItIsGiven) {
    testsupport::TempInstall named;  // what MORLUN_TALLYKEEP names meanwhile
    testsupport::TempInstall given({.named = false, .optionsFile = true});
    {
        UsageService service(given.env());
        service.start(RequestEvents::none());
        ASSERT_TRUE(service.listening());
        EXPECT_EQ(testsupport::request(given.port(), "connect pc01 editor 7"), "connect");
    }
    EXPECT_EQ(testsupport::Sql(given.database()).value("SELECT CLIENT, PID, END IS NULL FROM LICENSE"), "pc01|7|1");
    const std::vector<std::string> lines = given.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().ends_with("\t::connect pc01 editor 7")) << lines.front();
    EXPECT_FALSE(std::filesystem::exists(named.root() / "Log"));
    EXPECT_FALSE(std::filesystem::exists(named.database()));
}

}  // namespace
