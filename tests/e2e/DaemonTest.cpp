// The daemon tallykeepd as systemd runs it: its notifications and watchdog, its reload, the folder lock it
// shares with the desktop program, its backups, its listen address and its log retention. The real program
// as a process, on a temporary installation folder, talked to over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProgramHarness.h"
#include "TestSupport.h"
#include "db/UsageTable.h"
#include "platform/Env.h"
#include "service/UsageService.h"
#include "store/License.h"
#include "store/Snapshots.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Clock;
using harness::Installation;
using harness::Program;
using harness::readFile;

constexpr auto kReplyDeadline = testsupport::kDeadline;
constexpr const char* kSnapshotList = Snapshots::kListName;

using testsupport::count;
using testsupport::request;

// Whether a TCP connection to ip (IPv4 or IPv6) at port is accepted.
bool reachable(const std::string& ip, int port) {
    const bool v6 = ip.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = false;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ::close(fd);
    return connected;
}

// The output of a shell command.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// The datagram socket a service manager listens on (NOTIFY_SOCKET): every message with when it came.
class NotifySocket {
public:
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    explicit NotifySocket(const fs::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    std::string variable() const { return "NOTIFY_SOCKET=" + path_; }

    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The first message holding text, waiting for it at most deadline.
    std::optional<Message> waitFor(const std::string& text, Clock::duration deadline = harness::kStartDeadline) {
        const auto end = Clock::now() + deadline;
        do {
            for (const Message& message : messages()) {
                if (message.text.find(text) != std::string::npos) return message;
            }
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < end);
        return std::nullopt;
    }
    // When the pings came between from and to.
    std::vector<Clock::time_point> pings(Clock::time_point from, Clock::time_point to) {
        std::vector<Clock::time_point> at;
        for (const Message& message : messages()) {
            if (message.text.find("WATCHDOG=1") != std::string::npos && message.at >= from && message.at <= to)
                at.push_back(message.at);
        }
        return at;
    }
    // Waits until count pings came after from.
    bool waitForPings(Clock::time_point from, std::size_t count) {
        const auto end = Clock::now() + harness::kStartDeadline;
        while (pings(from, Clock::time_point::max()).size() < count) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Waits until no ping has come for quiet, after at least one did.
    bool waitForSilence(Clock::duration quiet) {
        const auto end = Clock::now() + harness::kStartDeadline;
        while (Clock::now() < end) {
            const std::vector<Clock::time_point> all = pings(Clock::time_point::min(), Clock::time_point::max());
            if (!all.empty() && Clock::now() - all.back() >= quiet) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    void read() {
        char buffer[4096];
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) continue;
            std::lock_guard lock(mutex_);
            messages_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(got))});
        }
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Message> messages_;  // Guarded by mutex_.
    std::thread reader_;
};

// The gap most pings keep, the median: a late wake-up of the daemon or of the test's reader on a loaded
// machine stretches a gap or two, not it.
Clock::duration medianGap(const std::vector<Clock::time_point>& pings) {
    std::vector<Clock::duration> gaps;
    for (std::size_t i = 1; i < pings.size(); ++i) gaps.push_back(pings[i] - pings[i - 1]);
    if (gaps.empty()) return Clock::duration::max();
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        harness::programUnderTest = TALLYKEEP_DAEMON;
        ASSERT_GT(installation_.port, 0);
    }

    Installation installation_;
};

TEST_F(Daemon, LinksNoQtLibrary) {
    const std::string libraries = commandOutput("ldd " TALLYKEEP_DAEMON);
    ASSERT_NE(libraries.find("libsqlite3"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("Qt"), std::string::npos) << libraries;
}

TEST_F(Daemon, AnswersItsCommandLine) {
    struct Case {
        const char* arguments;
        int exitCode;
        const char* output;  // on standard output (0) or standard error (2)
    };
    const Case cases[] = {
        {"--help", 0, "Usage: tallykeepd"},
        {"--version", 0, "tallykeepd "},
        {"--bogus", 2, "unrecognised argument '--bogus'"},
        {"--listen localhost", 2, "--listen wants a numeric IPv4 address"},
        {"--listen", 2, "--listen needs a value"},
        {"--backup-every 0 --backup-dir /tmp", 2, "--backup-every wants"},
        {"--backup-keep 3", 2, "need --backup-dir"},
        {"--log-keep-days -1", 2, "--log-keep-days wants"},
        {"--status 127.0.0.1", 2, "--status wants ADDR:PORT"},
        {"--help", 0, "--web.config.file FILE"},
        {"--status 127.0.0.1:9529 --status-admins alice", 2, "--status-admins needs --web.config.file"},
        {"--help", 0, "--reports-dir DIR"},
        {"--help", 0, "--database URL"},
        {"--help", 0, "PGPASSFILE"},
        {"--reports-dir /var/lib/tallykeep/reports", 2, "--reports-dir needs --status"},
    };
    for (const Case& c : cases) {
        const std::string out = (installation_.root / "out").string();
        const std::string err = (installation_.root / "err").string();
        const int status = std::system(
            (std::string(TALLYKEEP_DAEMON " ") + c.arguments + " >" + out + " 2>" + err + " </dev/null").c_str());
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.arguments;
        const std::string text = readFile(c.exitCode == 0 ? out : err);
        EXPECT_NE(text.find(c.output), std::string::npos) << c.arguments << ": " << text;
        if (c.exitCode == 2) {
            EXPECT_NE(text.find("Usage: tallykeepd"), std::string::npos) << c.arguments;
        }
    }
}

// READY=1 once the port accepts, a status line that says what it serves, STOPPING=1 at SIGTERM.
TEST_F(Daemon, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
    NotifySocket manager(installation_.root / "notify");
    ASSERT_TRUE(manager.bound());
    Program program(installation_, "notified", {.environment = {manager.variable()}});
    const std::optional<NotifySocket::Message> ready = manager.waitFor("READY=1");
    ASSERT_TRUE(ready) << program.standardError();
    EXPECT_TRUE(testsupport::Client(installation_.port).connected());
    EXPECT_NE(ready->text.find("STATUS=listening on " + std::to_string(installation_.port) +
                               ", 0 open uses, 0 pending writes"),
              std::string::npos)
        << ready->text;
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    EXPECT_TRUE(manager.waitFor("STATUS=listening on " + std::to_string(installation_.port) + ", 1 open uses"));

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
    EXPECT_TRUE(manager.waitFor("STOPPING=1"));
    for (const NotifySocket::Message& message : manager.messages()) {
        EXPECT_GE(message.at, ready->at - 1s) << message.text;  // nothing of note before READY
    }
}

// With --database a server stands by until it holds the database's site lock, here one that cannot be reached:
// ready at once with a status that says it waits, pings for the watchdog, no usage port, a status listener that
// shows a standby without its database, one line; a stop ends it cleanly.
TEST_F(Daemon, WaitsAsAStandbyWhileItsDatabaseCannotBeReached) {
    NotifySocket manager(installation_.root / "notify");
    ASSERT_TRUE(manager.bound());
    const std::string nobody = "postgresql://postgres@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/usage";
    Program program(installation_, "standby",
                    {.arguments = {"--database", nobody, "--status", installation_.statusAddress()},
                     .environment = {manager.variable(), "WATCHDOG_USEC=1000000"}});
    const std::optional<NotifySocket::Message> ready = manager.waitFor("READY=1");
    ASSERT_TRUE(ready) << program.standardError();
    EXPECT_NE(ready->text.find("STATUS=standby: waiting for the usage database, which cannot be reached: "),
              std::string::npos)
        << ready->text;
    // A few pings: the database was tried again meanwhile.
    ASSERT_TRUE(manager.waitForPings(ready->at, 8)) << program.standardError();
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort)) << program.standardError();
    testsupport::Client scraper(installation_.statusPort);
    ASSERT_TRUE(scraper.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string metrics = scraper.receive(SIZE_MAX, kReplyDeadline);
    for (const char* line : {"\ntallykeep_active 0\n", "\ntallykeep_database_up 0\n", "\ntallykeep_listening 0\n",
                             "\ntallykeep_pending_writes 0\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    EXPECT_FALSE(testsupport::Client(static_cast<int>(installation_.port)).connected());
    EXPECT_EQ(testsupport::count(program.standardError(), "tallykeepd waits: the usage database cannot be reached: "),
              1u)
        << program.standardError();

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
    EXPECT_TRUE(manager.waitFor("STOPPING=1"));
}

// Pings at least twice a period, also while another process's exclusive lock holds the writer past the time
// after which a writer that does not turn counts as stuck (it is alive, retrying); a connect made meanwhile
// is answered once the lock goes.
TEST_F(Daemon, WatchdogPingsWhileTheWriterWaitsOutAForeignLock) {
    constexpr auto kHalfPeriod = 500ms;
    constexpr auto kStuckAfter = 3s;  // the daemon's allowance for a writer that does not turn
    NotifySocket manager(installation_.root / "notify");
    ASSERT_TRUE(manager.bound());
    Program program(installation_, "watched", {.environment = {manager.variable(), "WATCHDOG_USEC=1000000"}});
    ASSERT_TRUE(manager.waitFor("READY=1")) << program.standardError();
    const auto calmFrom = Clock::now();
    ASSERT_TRUE(manager.waitForPings(calmFrom, 8)) << program.standardError();
    EXPECT_LE(medianGap(manager.pings(calmFrom, Clock::now())), kHalfPeriod);

    testsupport::Sql foreign(installation_.databasePath());
    ASSERT_TRUE(foreign.exec("BEGIN EXCLUSIVE;"));
    const auto lockedFrom = Clock::now();
    std::optional<std::string> reply;
    std::thread client([&] { reply = request(installation_.port, "connect pc01 editor 1"); });
    // Past the allowance, the lock still held, the pings go on.
    EXPECT_TRUE(manager.waitForPings(lockedFrom + kStuckAfter + 1s, 4)) << program.standardError();
    const auto lockedTo = Clock::now();
    ASSERT_TRUE(foreign.exec("COMMIT;"));
    client.join();
    EXPECT_EQ(reply, "connect");
    EXPECT_LE(medianGap(manager.pings(lockedFrom, lockedTo)), kHalfPeriod);

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// A writer that cannot turn (held inside the program for the test) gets no more pings, so that systemd
// restarts it.
TEST_F(Daemon, WatchdogPingsStopWhenTheWriterCannotTurn) {
    NotifySocket manager(installation_.root / "notify");
    ASSERT_TRUE(manager.bound());
    Program program(installation_, "stuck",
                    {.environment = {manager.variable(), "WATCHDOG_USEC=1000000",
                                     std::string(platform::TestSettings::kHoldWriterForVariable) + "=stuck"}});
    ASSERT_TRUE(manager.waitFor("READY=1")) << program.standardError();
    ASSERT_TRUE(manager.waitForPings(Clock::now(), 1)) << program.standardError();
    testsupport::Client client(installation_.port);
    ASSERT_TRUE(client.send("connect stuck editor 1"));
    // Past the writer's allowance the pings stop: two seconds pass without one (while it pings, a gap is
    // a quarter period).
    EXPECT_TRUE(manager.waitForSilence(2s)) << program.standardError();
    EXPECT_TRUE(program.running());  // silent, not gone
    program.signal(SIGKILL);
}

// One server per installation folder: a second daemon and a desktop program each refuse, naming the pid of
// the one that serves; the desktop program holding the folder keeps a daemon out the same way.
TEST_F(Daemon, ASecondServerOnTheFolderRefusesNamingTheHolder) {
    Program first(installation_, "first");
    ASSERT_TRUE(first.waitUntilServing(installation_.port)) << first.standardError();
    const std::string holder = "served by process " + std::to_string(first.pid());

    Program second(installation_, "second");
    EXPECT_EQ(second.waitExit(), 1) << second.standardError();
    EXPECT_NE(
        second.standardError().find("<3>The installation folder " + installation_.install.string() + " is " + holder),
        std::string::npos)
        << second.standardError();
#ifdef TALLYKEEP_DESKTOP
    harness::programUnderTest = TALLYKEEP_DESKTOP;
    Program desktop(installation_, "desktop");
    EXPECT_EQ(desktop.waitExit(), 1) << desktop.standardError();
    EXPECT_NE(desktop.standardError().find(holder), std::string::npos) << desktop.standardError();
    harness::programUnderTest = TALLYKEEP_DAEMON;
#endif
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(), 0) << first.standardError();

#ifdef TALLYKEEP_DESKTOP
    harness::programUnderTest = TALLYKEEP_DESKTOP;
    Program desktopFirst(installation_, "desktop-first");
    ASSERT_TRUE(desktopFirst.waitUntilServing(installation_.port)) << desktopFirst.standardError();
    harness::programUnderTest = TALLYKEEP_DAEMON;
    Program daemon(installation_, "daemon-second");
    EXPECT_EQ(daemon.waitExit(), 1) << daemon.standardError();
    EXPECT_NE(daemon.standardError().find("served by process " + std::to_string(desktopFirst.pid())), std::string::npos)
        << daemon.standardError();
    desktopFirst.signal(SIGTERM);
    EXPECT_EQ(desktopFirst.waitExit(), 0) << desktopFirst.standardError();
#endif
}

// The stale purge runs while the server runs, not only at its start: a use whose process fell silent is
// ended and counted. The test turns the purge's minute into a fifth of a second.
TEST_F(Daemon, EndsUsesThatFellSilentWhileItRuns) {
    Program program(installation_, "daemon",
                    {.arguments = {"--status", installation_.statusAddress()},
                     .environment = {std::string(platform::TestSettings::kStalePurgePeriodVariable) + "=200"}});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    // Written by another program after the start-up's purge: only a purge that runs later can end it.
    testsupport::Sql db(installation_.databasePath());
    ASSERT_TRUE(
        db.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
                "('silent', 1, 'editor', 1, datetime('now', '-20 minutes'), datetime('now', '-700 seconds'));"));
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 7"), "connect");
    EXPECT_TRUE(program.waitFor([&] {
        return db.value("SELECT END IS NOT NULL FROM LICENSE WHERE CLIENT = 'silent'") == "1";
    })) << program.standardError();
    EXPECT_EQ(db.value("SELECT END = TIMESTAMP FROM LICENSE WHERE CLIENT = 'silent'"), "1");
    EXPECT_EQ(db.value("SELECT END IS NULL FROM LICENSE WHERE CLIENT = 'pc01'"), "1");  // confirmed just now
    EXPECT_EQ(program.stop(), 0) << program.standardError();
}

// Nothing is acknowledged that cannot be stored: a folder without its License folder gets one when it may
// be written, and a server that cannot have one ends before it listens.
TEST_F(Daemon, ServesOnlyWithAUsableDatabase) {
    fs::remove_all(installation_.install / "License");
    {
        // The options file went with the folder, so the port is the default one, which other servers on this
        // machine may use: an address of no interface here makes the listen fail, which it tries only with
        // the folder made, its lock taken and the database open.
        Program program(installation_, "made", {.arguments = {"--listen", "192.0.2.1"}});
        EXPECT_EQ(program.waitExit(), 1) << program.standardError();
        EXPECT_NE(program.standardError().find("Cannot listen on 192.0.2.1:7529"), std::string::npos)
            << program.standardError();
        EXPECT_TRUE(fs::is_regular_file(installation_.install / "License" / "tallykeep.lock"));
        EXPECT_EQ(testsupport::Sql(installation_.databasePath()).value("SELECT count(*) FROM LICENSE"), "0");
        EXPECT_EQ(program.standardError().find("lost"), std::string::npos) << program.standardError();
    }

    const fs::path license = installation_.install / "License";
    const auto withOptions = [&] {
        fs::create_directories(license);
        harness::writeFile(license / "lmoption.txt",
                           "{\"info\":{\"port\":" + std::to_string(installation_.port) + "}}");
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* says;
    };
    const Case cases[] = {
        {"no installation folder", [] {}, "has no usable License folder"},
        {"License is a file",
         [&] {
             fs::create_directories(installation_.install);
             harness::writeFile(license, "");
         },
         "has no usable License folder"},
        {"the lock is a folder",
         [&] {
             withOptions();
             fs::create_directories(license / "tallykeep.lock");
         },
         "tallykeep.lock: not a regular file"},
        {"the database cannot be opened",
         [&] {
             withOptions();
             fs::create_directories(license / "license.db");
         },
         "The usage database cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installation_.install);
        c.prepare();
        Program program(installation_, "refused");
        EXPECT_EQ(program.waitExit(), 1) << program.standardError();
        EXPECT_NE(program.standardError().find(c.says), std::string::npos) << program.standardError();
        EXPECT_EQ(program.standardError().find("lost"), std::string::npos) << program.standardError();
    }
}

// Someone who may read the installation folder but not write it (an admin in the service's group) reads the
// database while the server writes it and after it stopped: the log's files stay for such readers.
TEST_F(Daemon, AReaderWhoMayNotWriteTheFolderReadsTheDatabase) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the reader as another user";
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (std::system((asNobody + "test -x " TALLYKEEP_STATS).c_str()) != 0) {
        GTEST_SKIP() << "the statistics tool cannot be run by user 65534 where it lies";
    }
    for (const fs::path& folder : {installation_.root, installation_.install, installation_.install / "License"}) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string read =
        asNobody + TALLYKEEP_STATS " --now --db " + installation_.databasePath() + " 2>&1; echo \"exit $?\"";
    Program program(installation_, "daemon");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    const std::string whileServing = commandOutput(read);
    EXPECT_NE(whileServing.find("pc01"), std::string::npos) << whileServing;
    EXPECT_NE(whileServing.find("exit 0"), std::string::npos) << whileServing;
    EXPECT_EQ(request(installation_.port, "connect pc02 editor 2"), "connect");
    EXPECT_EQ(program.stop(), 0) << program.standardError();

    const std::string afterwards = commandOutput(read);
    EXPECT_NE(afterwards.find("pc02"), std::string::npos) << afterwards;
    EXPECT_NE(afterwards.find("exit 0"), std::string::npos) << afterwards;
    // A reader never checkpoints nor changes a file.
    EXPECT_EQ(fs::file_size(installation_.databasePath() + "-wal"), 0u);
}

// A daemon killed in the middle of a big move into the history leaves each use in one file or in both; the
// next start finishes the move, and then every use is in exactly one of them, none lost.
TEST_F(Daemon, AMoveKilledMidwayIsFinishedByTheNextStartWithEveryUseOnce) {
    // Enough for a move of many steps, few enough for the sanitizer builds to finish it within the deadline.
    constexpr int kOldUses = 40000;
    const std::string db = installation_.databasePath();
    const std::string history = (fs::path(db).parent_path() / usagetable::kHistoryFileName).string();
    {
        testsupport::Sql sql(db);
        ASSERT_TRUE(sql.exec(usagetable::kCreateTable));
        ASSERT_TRUE(sql.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kOldUses) +
            ") INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) SELECT 'old' || (i % 50), i, "
            "'m', 1, datetime('now', '-200 days'), datetime('now', '-200 days', '+' || (i % 3600) || ' seconds'), "
            "datetime('now', '-200 days') FROM n"));
        ASSERT_TRUE(sql.exec(
            "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) VALUES ('recent', 1, 'm', 1, "
            "datetime('now', '-2 days'), datetime('now', '-2 days'), datetime('now', '-2 days'))"));
    }
    const std::vector<std::string> purgeOften = {std::string(platform::TestSettings::kPurgePeriodVariable) + "=200"};
    const auto inHistory = [&] {
        if (!fs::exists(history)) return std::string("0");
        return testsupport::Sql(history).value("SELECT count(*) FROM LICENSE");
    };
    {
        Program first(installation_, "moving", {.environment = purgeOften});
        ASSERT_TRUE(first.waitFor([&] { return inHistory() != "0"; })) << first.standardError();
        first.signal(SIGKILL);
        first.waitExit();
    }
    Program second(installation_, "finishing", {.environment = purgeOften});
    const std::string oldLeft = "SELECT count(*) FROM LICENSE WHERE CLIENT LIKE 'old%'";
    ASSERT_TRUE(second.waitFor([&] { return testsupport::Sql(db).value(oldLeft) == "0"; })) << second.standardError();
    EXPECT_EQ(second.stop(), 0) << second.standardError();

    testsupport::Sql sql(db);
    EXPECT_EQ(inHistory(), std::to_string(kOldUses));
    EXPECT_EQ(sql.value("SELECT group_concat(CLIENT) FROM LICENSE"), "recent");
    ASSERT_TRUE(sql.exec("ATTACH DATABASE '" + history + "' AS history"));
    EXPECT_EQ(sql.value("SELECT count(DISTINCT ID), min(ID), max(ID) FROM history.LICENSE"),
              std::to_string(kOldUses) + "|1|" + std::to_string(kOldUses));
    EXPECT_EQ(sql.value("SELECT count(*) FROM history.LICENSE WHERE ID IN (SELECT ID FROM main.LICENSE)"), "0");
}

// Snapshots under the load of 8 clients connecting and disconnecting: each passes integrity_check and holds
// every use acknowledged before it began; only the newest N stay.
TEST_F(Daemon, BackupsUnderLoadHoldEveryAcknowledgedUse) {
    constexpr int kSnapshots = 5;
    constexpr int kKeep = 3;
    const fs::path backups = installation_.root / "backup";
    // 0.0003 hours: about a second between snapshots.
    Program program(installation_, "backed-up",
                    {.arguments = {"--backup-dir", backups.string(), "--backup-every", "0.0003", "--backup-keep",
                                   std::to_string(kKeep)}});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();

    struct Acknowledged {
        std::string client;
        int pid;
        std::time_t at;
    };
    std::mutex lock;
    std::vector<Acknowledged> connects;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            const std::string name = "pc" + std::to_string(c);
            for (int pid = 1; !stop; ++pid) {
                if (request(installation_.port, "connect " + name + " editor " + std::to_string(pid)) == "connect") {
                    std::lock_guard guard(lock);
                    connects.push_back({name, pid, std::time(nullptr)});
                }
                request(installation_.port, "disconnect " + name + " " + std::to_string(pid));
            }
        });
    }
    // license-YYYYMMDD-HHMMSS.db: when it began, to the second.
    const auto began = [](const fs::path& snapshot) {
        std::tm at{};
        if (!::strptime(snapshot.filename().string().substr(8, 15).c_str(), "%Y%m%d-%H%M%S", &at))
            return std::time_t{0};
        at.tm_isdst = -1;
        return std::mktime(&at);
    };
    // What the program wrote, in order.
    const auto written = [&] {
        std::vector<fs::path> snapshots;
        const std::string errors = program.standardError();
        for (std::size_t at = errors.find("Backup written: "); at != std::string::npos;
             at = errors.find("Backup written: ", at + 1)) {
            const std::size_t from = at + std::string("Backup written: ").size();
            snapshots.emplace_back(errors.substr(from, errors.find('\n', from) - from));
        }
        return snapshots;
    };
    // Until the newest began after the second of the first acknowledged use: it must hold that one.
    const auto newestCanHoldAUse = [&](const std::vector<fs::path>& snapshots) {
        std::lock_guard guard(lock);
        return !snapshots.empty() && !connects.empty() && began(snapshots.back()) > connects.front().at;
    };
    // Each snapshot copied aside as soon as it is written, before keep-N removes it.
    std::vector<fs::path> taken;
    const auto end = Clock::now() + 60s;
    while ((taken.size() < kSnapshots || !newestCanHoldAUse(taken)) && Clock::now() < end && program.running()) {
        for (const fs::path& snapshot : written()) {
            const fs::path copy = installation_.root / snapshot.filename();
            if (fs::exists(copy)) continue;
            std::error_code ignored;
            if (fs::copy_file(snapshot, copy, ignored)) taken.push_back(copy);
        }
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
    ASSERT_GE(taken.size(), std::size_t{kSnapshots}) << program.standardError();
    ASSERT_TRUE(newestCanHoldAUse(taken)) << program.standardError();
    EXPECT_EQ(count(program.standardError(), "Backup failed"), 0u) << program.standardError();

    for (const fs::path& snapshot : taken) {
        SCOPED_TRACE(snapshot.filename().string());
        const std::time_t start = began(snapshot);
        ASSERT_NE(start, 0);
        testsupport::Sql db(snapshot.string());
        EXPECT_EQ(db.rows("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
        std::lock_guard guard(lock);
        std::size_t checked = 0;
        for (const Acknowledged& a : connects) {
            if (a.at >= start) continue;  // answered in the second it began, or later
            ++checked;
            ASSERT_EQ(db.value("SELECT count(*) FROM LICENSE WHERE CLIENT = '" + a.client +
                               "' AND PID = " + std::to_string(a.pid) + ";"),
                      "1")
                << a.client << " " << a.pid;
        }
        // The first is taken as the server begins to listen, before the clients; one that began in the
        // second of the first acknowledged use, or before it, can hold none either.
        if (start > connects.front().at) {
            EXPECT_GT(checked, 0u);
        }
    }

    // The newest N of all it wrote stay, and no temporary file.
    std::vector<std::string> newest;
    for (const fs::path& snapshot : written()) newest.push_back(snapshot.filename().string());
    std::sort(newest.begin(), newest.end());
    newest.erase(newest.begin(), newest.end() - std::min<std::ptrdiff_t>(kKeep, newest.size()));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(backups)) {
        if (entry.path().filename() != kSnapshotList) kept.push_back(entry.path().filename().string());
    }
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), std::size_t{kKeep});  // no temporary file left either
    EXPECT_EQ(kept, newest);
    std::string listed;
    for (const std::string& name : kept) listed += name + "\n";
    EXPECT_EQ(readFile(backups / kSnapshotList), listed);  // the list names what is kept, no more
}

// Rotation removes only snapshots this server wrote, never through a link, also when the backup folder is a
// link to a folder other files share; an unfinished copy a killed run left goes at the next backup.
TEST_F(Daemon, BackupsRotateOnlyTheirOwnSnapshotsAndNeverThroughALink) {
    const fs::path shared = installation_.root / "shared";
    const fs::path backups = installation_.root / "backup";
    fs::create_directories(shared);
    fs::create_directory_symlink(shared, backups);
    const fs::path outside = installation_.root / "outside.db";
    harness::writeFile(outside, "not ours");
    const fs::path foreign = shared / "license-20200101-000000.db";
    harness::writeFile(foreign, "not ours either");
    fs::create_symlink(outside, shared / "license-20200102-000000.db");
    const fs::path unfinished = shared / ".license-20200103-000000.db.partial";
    harness::writeFile(unfinished, std::string(4096, 'x'));
    const fs::path otherPartial = shared / ".other.db.partial";
    harness::writeFile(otherPartial, "not ours");
    // A list someone else wrote can name neither a link nor a path out of the folder.
    harness::writeFile(shared / kSnapshotList, "license-20200102-000000.db\n../outside.db\n");

    Program program(
        installation_, "rotated",
        {.arguments = {"--backup-dir", backups.string(), "--backup-every", "0.0003", "--backup-keep", "1"}});
    ASSERT_TRUE(program.waitFor([&] { return count(program.standardError(), "Backup written: ") >= 3; }))
        << program.standardError();
    EXPECT_EQ(program.stop(), 0) << program.standardError();
    EXPECT_EQ(count(program.standardError(), "<3>"), 0u) << program.standardError();

    EXPECT_EQ(readFile(outside), "not ours");
    EXPECT_EQ(readFile(foreign), "not ours either");
    EXPECT_TRUE(fs::is_symlink(shared / "license-20200102-000000.db"));
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_TRUE(fs::exists(otherPartial));
    std::vector<std::string> ours;
    for (const auto& entry : fs::directory_iterator(shared)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("license-") && fs::is_regular_file(fs::symlink_status(entry.path())) &&
            entry.path() != foreign)
            ours.push_back(name);
    }
    ASSERT_EQ(ours.size(), 1u) << program.standardError();  // the newest of the three
    EXPECT_EQ(readFile(shared / kSnapshotList), ours.front() + "\n");
    const std::string errors = program.standardError();
    EXPECT_NE(errors.find("Backup written: " + (backups / ours.front()).string()), std::string::npos) << errors;
}

// A backup folder that cannot be made: one line and a metric, and serving goes on.
TEST_F(Daemon, AnUnusableBackupFolderIsOneLineAndAMetricAndServingGoesOn) {
    harness::writeFile(installation_.root / "a-file", "not a folder");
    Program program(installation_, "backup-fails",
                    {.arguments = {"--backup-dir", (installation_.root / "a-file" / "backup").string(), "--status",
                                   installation_.statusAddress()}});
    ASSERT_TRUE(program.waitForError("Backup failed")) << program.standardError();
    EXPECT_EQ(count(program.standardError(), "<3>Backup failed"), 1u) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort));
    testsupport::Client scraper(installation_.statusPort);
    ASSERT_TRUE(scraper.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string metrics = scraper.receive(SIZE_MAX, kReplyDeadline);
    EXPECT_NE(metrics.find("\ntallykeep_backup_failures_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntallykeep_backups_total 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntallykeep_backup_period_seconds 86400\n"), std::string::npos) << metrics;  // 24 hours
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// The status listener's web config reaches the daemon as it does the desktop program: its users are asked for.
TEST_F(Daemon, TheStatusListenerTakesItsWebConfigFile) {
    // htpasswd -nbB -C 4 alice 'right horse'
    harness::writeFile(installation_.root / "web.yml",
                       "basic_auth_users:\n  alice: $2y$04$KkOEE1aK/lxcmPKhu15u8OqoKW6THOLtpm4/CeLHrs2IrhJnn52UC\n");
    Program program(installation_, "web-config",
                    {.arguments = {"--status", installation_.statusAddress(), "--web.config.file",
                                   (installation_.root / "web.yml").string(), "--status-admins", "alice"}});
    ASSERT_TRUE(program.waitUntilServing(installation_.statusPort)) << program.standardError();
    const auto get = [&](const std::string& headers) {
        testsupport::Client client(installation_.statusPort);
        EXPECT_TRUE(client.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
        const std::string reply = client.receive(SIZE_MAX, kReplyDeadline);
        return reply.substr(0, reply.find("\r\n"));
    };
    EXPECT_EQ(get(""), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(get("Authorization: Basic YWxpY2U6cmlnaHQgaG9yc2U=\r\n"), "HTTP/1.1 200 OK");  // alice:right horse
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// A seat or options file nested far too deep, a device, or a FIFO in its place is one line, at start and at
// SIGHUP: the settings in force stay (no seats at first), serving goes on and SIGTERM still ends the program.
TEST_F(Daemon, UnusableSeatAndOptionsFilesAreOneLineAndTheSettingsInForceStay) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        const char* seatProblem;
        const char* optionsProblem;
    };
    const Case cases[] = {
        {"deep",
         [](const fs::path& path) {
             fs::remove(path);
             harness::writeFile(path, R"({"seats": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
         },
         "not JSON: nested too deeply", "not valid JSON: nested too deeply"},
        {"device",
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_symlink("/dev/zero", path);
         },
         "is not a regular file", "is not a regular file"},
        {"fifo",
         [](const fs::path& path) {
             fs::remove(path);
             ::mkfifo(path.c_str(), 0600);
         },
         "is not a regular file", "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        const fs::path seats = installation.seatFile();
        const fs::path options = installation.install / "License" / "lmoption.txt";
        c.make(seats);
        Program program(installation, c.name, {.arguments = {"--status", installation.statusAddress()}});
        const std::string seatLine = "<3>Seat file " + seats.string() + ": " + c.seatProblem;
        ASSERT_TRUE(program.waitForError(seatLine + "; no seats are shown until it is fixed\n"))
            << program.standardError();
        ASSERT_TRUE(program.waitUntilServing(installation.port)) << program.standardError();
        EXPECT_EQ(request(installation.port, "connect pc01 editor 1"), "connect");

        fs::remove(seats);
        harness::writeFile(seats, R"({"seats": {"editor": 3}})");
        c.make(options);
        program.signal(SIGHUP);
        ASSERT_TRUE(program.waitForError("<6>Options file " + options.string() + " read again: unchanged\n"))
            << program.standardError();
        EXPECT_NE(program.standardError().find("<3>Options file " + options.string() + ": " + c.optionsProblem + "\n"),
                  std::string::npos)
            << program.standardError();
        // The seat file is also looked at again as requests come, at most once a second: that look may take
        // the good file first, and the reload then finds it unchanged.
        ASSERT_TRUE(program.waitForError("<6>Seat file " + seats.string() + " read again: "))
            << program.standardError();

        c.make(seats);
        program.signal(SIGHUP);
        ASSERT_TRUE(program.waitForError(seatLine + "; the seats read before stay in use until it is fixed\n"))
            << program.standardError();
        EXPECT_EQ(request(installation.port, "connect pc02 editor 2"), "connect");  // still on its port
        testsupport::Client scraper(installation.statusPort);
        ASSERT_TRUE(scraper.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string metrics = scraper.receive(SIZE_MAX, kReplyDeadline);
        EXPECT_NE(metrics.find("\ntallykeep_seats{module=\"editor\"} 3\n"), std::string::npos) << metrics;
        EXPECT_EQ(program.stop(), 0) << program.standardError();
    }
}

TEST_F(Daemon, ListensOnTheAddressItWasGiven) {
    {
        Program program(installation_, "loopback", {.arguments = {"--listen", "127.0.0.1"}});
        ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
        EXPECT_FALSE(reachable("127.0.0.2", installation_.port));  // another address of this machine
        program.signal(SIGTERM);
        EXPECT_EQ(program.waitExit(), 0) << program.standardError();
    }
    // Both families on one socket, where this machine has IPv6.
    Program program(installation_, "both", {.arguments = {"--listen", "[::]"}});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    EXPECT_TRUE(reachable("127.0.0.2", installation_.port));
    if (reachable("::1", installation_.port) || fs::exists("/proc/net/if_inet6")) {
        EXPECT_TRUE(reachable("::1", installation_.port));
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// Daily logs of days more than N days ago go; today's, the younger ones and every other file stay.
TEST_F(Daemon, RemovesOnlyDailyLogsOlderThanTheDaysKept) {
    constexpr int kKeepDays = 5;
    const auto dayFile = [&](int daysAgo) {
        const std::time_t at = std::time(nullptr) - daysAgo * 24 * 3600;
        std::tm local{};
        ::localtime_r(&at, &local);
        char path[32];
        std::strftime(path, sizeof path, "%Y/%m/%d.log", &local);
        return installation_.install / "Log" / path;
    };
    const std::vector<fs::path> old{dayFile(kKeepDays + 1), dayFile(400), installation_.install / "Log/2019/02/28.log"};
    const std::vector<fs::path> kept{dayFile(0),
                                     dayFile(kKeepDays - 1),
                                     installation_.install / "Log/notes.txt",
                                     installation_.install / "Log/2019/02/29.log",  // no such day
                                     installation_.install / "Log/2019/02/28.log.bak",
                                     installation_.install / "Log/2019/13/01.log",
                                     installation_.install / "Log/19/02/01.log"};
    for (const auto& files : {old, kept}) {
        for (const fs::path& file : files) {
            fs::create_directories(file.parent_path());
            harness::writeFile(file, "2019-02-28 10:00:00\t::connect pc01 editor 1\r\n");
        }
    }
    Program program(installation_, "retention", {.arguments = {"--log-keep-days", std::to_string(kKeepDays)}});
    ASSERT_TRUE(program.waitForError("Removed 3 daily log files older than 5 days")) << program.standardError();
    for (const fs::path& file : old) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_directory(installation_.install / "Log/2019/02"));  // a folder still holding files stays
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

}  // namespace
