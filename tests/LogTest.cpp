#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "log/DailyLog.h"
#include "log/Escape.h"
#include "log/LogModule.h"
#include "log/LogRetention.h"
#include "log/PendingLogList.h"
#include "platform/MessageBox.h"
#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr platform::LocalTime kMarch5{2024, 3, 5, 9, 7, 2};
constexpr platform::LocalTime kMarch6{2024, 3, 6, 10, 0, 0};

platform::LocalTimeSource fixedClock(platform::LocalTime t) {
    return [t] { return t; };
}

// Steps clock's wall clock to the local time t, as an administrator sets the time.
void setLocalTime(base::ManualClock& clock, const platform::LocalTime& t) {
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    fields.tm_isdst = -1;
    const auto wanted = std::chrono::system_clock::from_time_t(std::mktime(&fields));
    clock.stepWall(wanted - clock.wallNow());  // the clock stands still: it reads wanted from now on
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> texts(const std::vector<LogModule>& entries) {
    std::vector<std::string> result;
    for (const LogModule& entry : entries) result.push_back(entry.text());
    return result;
}

// A temporary installation folder and message boxes that record instead of showing; a box put up without
// waiting stays up until the test dismisses it.
class DailyLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setMessageBoxPresenter([this](const std::string& text, platform::MessageIcon icon) {
            std::lock_guard lock(boxesMutex_);
            boxes_.emplace_back(text, icon);
        });
        platform::setMessageBoxPoster(
            [this](const std::string& text, platform::MessageIcon icon, std::function<void()> dismissed) {
                std::lock_guard lock(boxesMutex_);
                boxes_.emplace_back(text, icon);
                up_.push_back(std::move(dismissed));
            });
    }
    void TearDown() override {
        platform::setMessageBoxPoster({});
        platform::setMessageBoxPresenter({});
        dismissAll();
        EXPECT_EQ(keptDailyLogLines(), 0u) << "lines of this test were never written";
    }
    void dismissAll() {
        std::vector<std::function<void()>> up;
        {
            std::lock_guard lock(boxesMutex_);
            up.swap(up_);
        }
        for (auto& dismissed : up) dismissed();
    }

    fs::path logFile(const char* relative) const { return install_.root() / "Log" / relative; }
    std::string logFolder() const { return (install_.root() / "Log").string(); }
    std::vector<std::pair<std::string, platform::MessageIcon>> boxes() {
        std::lock_guard lock(boxesMutex_);
        return boxes_;
    }

    testsupport::TempInstall install_;
    std::mutex boxesMutex_;
    std::vector<std::pair<std::string, platform::MessageIcon>> boxes_;  // Guarded by boxesMutex_.
    std::vector<std::function<void()>> up_;                             // Guarded by boxesMutex_.
};

// One request text and what it becomes at kMarch5, in the daily log file and as display text.
struct RequestCase {
    const char* name;
    std::string text;
    std::string fileBytes;
    std::string displayText;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

std::string longRequest() {
    std::string text = "connect PC01 \xC7\xD1\xB1\xDB ";  // non-ASCII bytes pass unchanged
    text.resize(255, 'x');
    return text;
}

const RequestCase kRequests[] = {
    {"Ordinary", "connect PC01 Editor 4242", "2024-03-05 09:07:02\t::connect PC01 Editor 4242\r\n",
     "2024-03-05 09:07:02, connect PC01 Editor 4242"},
    // The text's own line end is escaped like any control character: one request, one line.
    {"EndsInLineFeed", "isconnect PC01 Editor 4242\n", "2024-03-05 09:07:02\t::isconnect PC01 Editor 4242\\n\r\n",
     "2024-03-05 09:07:02, isconnect PC01 Editor 4242\\n"},
    {"EndsInCarriageReturnLineFeed", "disconnect PC01 Editor 4242\r\n",
     "2024-03-05 09:07:02\t::disconnect PC01 Editor 4242\\r\\n\r\n",
     "2024-03-05 09:07:02, disconnect PC01 Editor 4242\\r\\n"},
    // A request that forges a second log line stays on its own line, the forgery visible.
    {"ForgedLine", "connect a b 1\n2026-01-01 00:00:00\t::disconnect admin 4242",
     "2024-03-05 09:07:02\t::connect a b 1\\n2026-01-01 00:00:00\\x09::disconnect admin 4242\r\n",
     "2024-03-05 09:07:02, connect a b 1\\n2026-01-01 00:00:00\\x09::disconnect admin 4242"},
    {"Empty", "", "2024-03-05 09:07:02\t::\r\n", "2024-03-05 09:07:02, "},
    {"MaximumLength", longRequest(), "2024-03-05 09:07:02\t::" + longRequest() + "\r\n",
     "2024-03-05 09:07:02, " + longRequest()},
};

class LogRequestText : public DailyLogTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(LogRequestText, FileLineIsExact) {
    writeDailyLog(logFolder(), kMarch5, GetParam().text);
    EXPECT_EQ(readFile(logFile("2024/03/05.log")), GetParam().fileBytes);
    EXPECT_TRUE(boxes().empty());
}

TEST_P(LogRequestText, DisplayTextIsExact) {
    LogModule entry(GetParam().text);
    EXPECT_EQ(entry.text(), GetParam().text);
    EXPECT_EQ(entry.displayText(fixedClock(kMarch5)), GetParam().displayText);
}

INSTANTIATE_TEST_SUITE_P(, LogRequestText, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(EscapeRequestTextTest, ControlCharactersBecomeVisibleEscapes) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"\r", "\\r"},
        {"\n", "\\n"},
        {"\t", "\\x09"},
        {std::string(1, '\x01'), "\\x01"},
        {"\x1b[2J", "\\x1B[2J"},
        {"\x1f", "\\x1F"},
        {"\x7f", "\\x7F"},
        {"\\", "\\\\"},
        {"a\\nb", "a\\\\nb"},  // a written backslash-n cannot pass for an escaped line feed
        {" ~", " ~"},
        {"\x80\xC7\xD1\xff", "\x80\xC7\xD1\xff"},  // bytes of other scripts pass unchanged
        {"connect PC01 Editor 4242", "connect PC01 Editor 4242"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeRequestText(c.text), c.escaped) << c.escaped;
}

TEST_F(DailyLogTest, RequestsAroundMidnightLandInTheFilesOfTheirOwnDates) {
    base::ManualClock clock;
    const platform::Env env{clock, platform::Layout::at(install_.root().string()), {}};
    setLocalTime(clock, {2024, 12, 31, 23, 59, 59});
    writeDailyLog(env, "connect PC01 Editor 1");
    clock.advance(1s);
    writeDailyLog(env, "isconnect PC01 Editor 1");
    clock.advance(1s);
    writeDailyLog(env, "disconnect PC01 Editor 1");

    EXPECT_EQ(readFile(logFile("2024/12/31.log")), "2024-12-31 23:59:59\t::connect PC01 Editor 1\r\n");
    // The new year's folders are made by its first request; the later one appends.
    EXPECT_EQ(readFile(logFile("2025/01/01.log")),
              "2025-01-01 00:00:00\t::isconnect PC01 Editor 1\r\n"
              "2025-01-01 00:00:01\t::disconnect PC01 Editor 1\r\n");
}

TEST_F(DailyLogTest, UnreadableTimeIsWrittenAsMinusOnes) {
    writeDailyLog(logFolder(), platform::LocalTime{}, "connect PC01 Editor 1");
    EXPECT_EQ(readFile(logFile("-001/-1/-1.log")), "-001--1--1 -1:-1:-1\t::connect PC01 Editor 1\r\n");
}

TEST_F(DailyLogTest, ConcurrentWritersGiveCompleteLines) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 200;
    auto request = [](int thread, int line) {
        std::string text = "connect PC" + std::to_string(thread) + " Editor " + std::to_string(line) + " ";
        text.resize(200, static_cast<char>('a' + thread));  // long lines make a torn write visible
        return text;
    };

    std::latch start(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kLinesPerThread; ++i) writeDailyLog(logFolder(), kMarch5, request(t, i));
        });
    }
    for (std::thread& writer : writers) writer.join();

    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) expected.push_back("2024-03-05 09:07:02\t::" + request(t, i));
    }
    std::vector<std::string> written;
    const std::string content = readFile(logFile("2024/03/05.log"));
    for (std::size_t begin = 0; begin < content.size();) {
        std::size_t end = content.find("\r\n", begin);
        if (end == std::string::npos) end = content.size();
        written.push_back(content.substr(begin, end - begin));
        begin = end + 2;
    }
    ASSERT_TRUE(content.ends_with("\r\n"));
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);
}

TEST_F(DailyLogTest, UnopenableFileShowsTheFailureBoxAndKeepsTheLineUntilItCanBeWritten) {
    std::ofstream(install_.root() / "Log") << "not a folder";

    writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor 4242");

    using Box = std::pair<std::string, platform::MessageIcon>;
    EXPECT_EQ(boxes(), std::vector<Box>{Box("Failed to open log file!", platform::MessageIcon::Error)});
    EXPECT_EQ(readFile(install_.root() / "Log"), "not a folder");
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(install_.root())) {
        entries.push_back(fs::relative(entry.path(), install_.root()).string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"License", "Log"}));
    EXPECT_EQ(keptDailyLogLines(), 1u);

    // The next line, written when the folder can be made, goes behind the kept one, each with its own time.
    fs::remove(install_.root() / "Log");
    writeDailyLog(logFolder(), {2024, 3, 5, 9, 8, 0}, "isconnect PC01 4242");
    EXPECT_EQ(readFile(logFile("2024/03/05.log")),
              "2024-03-05 09:07:02\t::connect PC01 Editor 4242\r\n"
              "2024-03-05 09:08:00\t::isconnect PC01 4242\r\n");
}

// A full disk (here /dev/full behind the day's file): the write fails at once. It is reported once, not per
// request, and every line is kept; once the disk is back they are written in order, whole.
TEST_F(DailyLogTest, FailedWritesAreReportedOnceAndTheLinesWrittenLater) {
    fs::create_directories(logFile("2024/03"));
    fs::create_symlink("/dev/full", logFile("2024/03/05.log"));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor " + std::to_string(i));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "Failed to write log file: No space left on device (1 since the last report)\n");
    EXPECT_TRUE(boxes().empty());  // the file opened: no box
    EXPECT_EQ(keptDailyLogLines(), 20u);

    fs::remove(logFile("2024/03/05.log"));
    writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor 99");
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "2024-03-05 09:07:02\t::connect PC01 Editor " + std::to_string(i) + "\r\n";
    expected += "2024-03-05 09:07:02\t::connect PC01 Editor 99\r\n";
    EXPECT_EQ(readFile(logFile("2024/03/05.log")), expected);
}

// While the failure box is up nothing waits for it and no second box comes; a file that can be written is
// written, although another day's lines wait.
TEST_F(DailyLogTest, OneFailureBoxAtATimeAndOtherFilesStillWritten) {
    fs::create_directories(logFile("2024/03/05.log"));  // a folder where March 5th's file should be
    writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor 4242");
    writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor 4243");
    writeDailyLog(logFolder(), kMarch6, "isconnect PC02 Editor 7");
    EXPECT_EQ(boxes().size(), 1u);
    EXPECT_EQ(readFile(logFile("2024/03/06.log")), "2024-03-06 10:00:00\t::isconnect PC02 Editor 7\r\n");

    dismissAll();
    writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor 4244");
    EXPECT_EQ(boxes().size(), 2u);  // closed, the box comes back with the next failure

    fs::remove(logFile("2024/03/05.log"));
    writeDailyLog(logFolder(), kMarch5, "connect PC01 Editor 4245");
    EXPECT_EQ(readFile(logFile("2024/03/05.log")),
              "2024-03-05 09:07:02\t::connect PC01 Editor 4242\r\n"
              "2024-03-05 09:07:02\t::connect PC01 Editor 4243\r\n"
              "2024-03-05 09:07:02\t::connect PC01 Editor 4244\r\n"
              "2024-03-05 09:07:02\t::connect PC01 Editor 4245\r\n");
}

// Past the limit lines are dropped and counted; the kept ones are still written in order.
TEST_F(DailyLogTest, LinesPastTheLimitAreDroppedAndCounted) {
    std::ofstream(install_.root() / "Log") << "not a folder";
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < kKeptLogLineLimit + 3; ++i) {
        writeDailyLog(logFolder(), kMarch5, "isconnect PC01 " + std::to_string(i));
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(keptDailyLogLines(), kKeptLogLineLimit);
    EXPECT_NE(errors.find("Log lines dropped: the log cannot be written and 100000 lines wait already (1 since the "
                          "last report)"),
              std::string::npos)
        << errors;

    fs::remove(install_.root() / "Log");
    writeDailyLog(logFolder(), kMarch5, "isconnect PC01 last");
    const std::string content = readFile(logFile("2024/03/05.log"));
    EXPECT_TRUE(
        content.starts_with("2024-03-05 09:07:02\t::isconnect PC01 0\r\n2024-03-05 09:07:02\t::isconnect PC01 1\r\n"));
    EXPECT_TRUE(content.ends_with("\t::isconnect PC01 99999\r\n2024-03-05 09:07:02\t::isconnect PC01 last\r\n"));
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), static_cast<long>(kKeptLogLineLimit + 1));
}

// Old real daily logs go with the folders they empty; no link is followed out of Log/, and the links stay.
TEST(LogRetention, RemovesOldDailyLogsWithoutFollowingLinksOutOfTheLogFolder) {
    testsupport::TempInstall install;
    const fs::path log = install.root() / "Log";
    const fs::path outside = install.root() / "outside";
    const auto make = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "2024-01-05 10:00:00\t::connect pc01 editor 1\r\n";
    };
    // What the links lead to: date-named files as old as any, which must all stay.
    const std::vector<fs::path> foreign{outside / "2001/01/01.log", outside / "month/01.log", outside / "victim.log"};
    for (const fs::path& file : foreign) make(file);
    fs::create_directories(log / "2017");
    fs::create_directory_symlink(outside / "2001", log / "2001");          // a year
    fs::create_directory_symlink(outside / "month", log / "2017" / "01");  // a month
    make(log / "2024/02/11.log");
    fs::create_symlink(outside / "victim.log", log / "2024/02/10.log");  // a day
    const std::vector<fs::path> links{log / "2001", log / "2017/01", log / "2024/02/10.log"};

    const std::vector<fs::path> old{log / "2024/01/05.log", log / "2024/01/06.log", log / "2024/03/01.log",
                                    log / "2023/12/31.log", log / "2022/06/01.log", log / "2024/02/11.log"};
    const std::vector<fs::path> kept{log / "2024/03/05.log", log / "2024/03/04.log", log / "2022/06/notes.txt"};
    for (const auto& files : {old, kept}) {
        for (const fs::path& file : files) make(file);
    }
    // Two days kept: 2024-03-03 and older go on 2024-03-05.
    EXPECT_EQ(removeOldDailyLogs(log.string(), 2, kMarch5), old.size());
    for (const fs::path& file : old) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    for (const fs::path& file : foreign) EXPECT_TRUE(fs::is_regular_file(file)) << file;
    for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
    // Emptied folders go (2024/01, all of 2023); this month's and those still holding something stay.
    for (const char* gone : {"2024/01", "2023"}) EXPECT_FALSE(fs::exists(log / gone)) << gone;
    for (const char* stays : {"2024/02", "2024/03", "2022/06", "2017"})
        EXPECT_TRUE(fs::is_directory(log / stays)) << stays;

    // Nor is a Log folder that is itself a link followed: one line says so.
    const fs::path linked = install.root() / "Linked";
    fs::create_directory_symlink(outside, linked);
    testing::internal::CaptureStderr();
    EXPECT_EQ(removeOldDailyLogs(linked.string(), 0, kMarch5), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Old daily log files not removed: " + linked.string() + " is a symbolic link, which is not followed\n");
    for (const fs::path& file : foreign) EXPECT_TRUE(fs::is_regular_file(file)) << file;
}

TEST(PendingLogList, TakeAllReturnsEntriesOldestFirstAndEmptiesTheList) {
    PendingLogList list;
    list.append(LogModule("connect PC01 Editor 1"));
    list.append(LogModule("isconnect PC01 Editor 1"));
    EXPECT_EQ(texts(list.takeAll()), (std::vector<std::string>{"connect PC01 Editor 1", "isconnect PC01 Editor 1"}));
    EXPECT_TRUE(list.takeAll().empty());

    list.append(LogModule("disconnect PC01 Editor 1"));
    EXPECT_EQ(texts(list.takeAll()), std::vector<std::string>{"disconnect PC01 Editor 1"});
}

TEST(PendingLogList, ConcurrentAppendsAreEachTakenOnceInTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kEntriesPerThread = 1000;
    PendingLogList list;
    std::vector<std::thread> appenders;
    for (int t = 0; t < kThreads; ++t) {
        appenders.emplace_back([&list, t] {
            for (int i = 0; i < kEntriesPerThread; ++i)
                list.append(LogModule(std::to_string(t) + " " + std::to_string(i)));
        });
    }
    // Take while the appenders run, as the log view does on every notification.
    std::vector<std::string> taken;
    while (taken.size() < std::size_t{kThreads} * kEntriesPerThread) {
        for (const std::string& text : texts(list.takeAll())) taken.push_back(text);
        std::this_thread::yield();
    }
    for (std::thread& appender : appenders) appender.join();
    EXPECT_TRUE(list.takeAll().empty());

    std::vector<std::vector<int>> perThread(kThreads);
    for (const std::string& text : taken) {
        std::istringstream words(text);
        int thread = -1, index = -1;
        words >> thread >> index;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
        perThread[thread].push_back(index);
    }
    std::vector<int> inOrder(kEntriesPerThread);
    for (int i = 0; i < kEntriesPerThread; ++i) inOrder[i] = i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], inOrder) << "thread " << t;
}

}  // namespace
