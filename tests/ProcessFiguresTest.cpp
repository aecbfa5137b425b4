// This process's CPU time, memory and descriptors, as /metrics reports them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "platform/ProcessFigures.h"

namespace {

TEST(ProcessFigures, StatLineFieldsCountFromTheLastParenthesis) {
    // pid (comm) state ppid ... utime=14 stime=15 ... vsize=23 rss=24 ...; priority and nice may be negative.
    const std::string tail = " R 1 1 1 0 -1 4194304 102 0 0 0 250 150 0 0 -2 -5 1 0 61999 3133440 393 99 0 0";
    struct Case {
        const char* name;
        std::string line;
        bool parses;
    };
    // The second name holds blanks and a ')', so its fields line up only when counting starts
    // after the last ')'. The cut-short line ends at stime, before vsize and rss.
    for (const Case& c :
         {Case{"plain", "42 (Tallykeep)" + tail, true}, Case{"blanks and parentheses", "42 (a ) (b) x)" + tail, true},
          Case{"no name", "42 Tallykeep" + tail, false},
          Case{"cut short", "42 (Tallykeep) R 1 1 1 0 -1 4194304 102 0 0 0 250 150", false},
          Case{"empty", "", false}}) {
        // With 100 and 4096, utime 250 plus stime 150 gives 400 / 100 = 4.0 seconds, and rss 393
        // pages gives 393 × 4096 bytes. The vsize of 3133440 stays unscaled.
        const auto figures = platform::parseProcessStat(c.line, 100, 4096);
        ASSERT_EQ(figures.ok(), c.parses) << c.name;
        if (!c.parses) continue;
        EXPECT_DOUBLE_EQ(figures.value().cpuSeconds, 4.0) << c.name;
        EXPECT_EQ(figures.value().virtualBytes, 3133440u) << c.name;
        EXPECT_EQ(figures.value().residentBytes, 393u * 4096) << c.name;
    }
}

TEST(ProcessFigures, OwnProcessCountsEachOpenDescriptor) {
    const auto before = platform::readProcessFigures();
    ASSERT_TRUE(before.ok()) << before.status().text();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto during = platform::readProcessFigures();
    ::close(fd);
    ASSERT_TRUE(during.ok()) << during.status().text();
    // Only the one descriptor opened between the two reads may change the count.
    EXPECT_EQ(during.value().openFds, before.value().openFds + 1);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // maxFds must match the soft limit, rlim_cur, rather than the hard limit.
    EXPECT_EQ(during.value().maxFds, limit.rlim_cur);
    EXPECT_GT(during.value().residentBytes, 0u);
    EXPECT_GE(during.value().virtualBytes, during.value().residentBytes);
    // CPU time may not decrease between two reads of the same process.
    EXPECT_GE(during.value().cpuSeconds, before.value().cpuSeconds);
}

}  // namespace
