#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
