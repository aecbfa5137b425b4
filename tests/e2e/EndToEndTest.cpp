// Starts the real program as a process on a temporary installation folder and talks to it over loopback
// TCP, as clients and an administrator would. Every case of the server side runs against both programs:
// the daemon tallykeepd and, where it is built, the desktop program Tallykeep without a display.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramHarness.h"
#include "TestSupport.h"
#include "db/UsageTable.h"
#include "service/UsageService.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Clock;
using harness::Installation;
using harness::kPollStep;
using harness::kStartDeadline;
using harness::Program;
using harness::readFile;
using harness::Surroundings;

constexpr auto kReplyDeadline = testsupport::kDeadline;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

using testsupport::request;

using testsupport::count;

// The programs the cases run against.
std::vector<std::string> programs() {
    std::vector<std::string> all{TALLYKEEP_DAEMON};
#ifdef TALLYKEEP_DESKTOP
    all.push_back(TALLYKEEP_DESKTOP);
#endif
    return all;
}

std::string programName(const ::testing::TestParamInfo<std::string>& info) {
    return fs::path(info.param).filename().string();
}

class EndToEnd : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        harness::programUnderTest = GetParam();
        ASSERT_GT(installation_.port, 0);
    }
    bool daemon() const { return fs::path(GetParam()).filename() == "tallykeepd"; }

    Installation installation_;
};

// The cases of the desktop program alone (its single instance, its window's way of failing).
class DesktopEndToEnd : public EndToEnd {};

TEST_P(EndToEnd, RequestsGetRepliesRowsAndDailyLogLines) {
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();

    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"connect pc01 editor 4242", "connect"},
        {"connect pc01 editor 4242", "Already register pid! 4242connect"},
        {"connect pc02 draw 7", "connect"},
        {"isconnect pc01 4242", "isconnect"},
        {"disconnect pc01 4242", "disconnect"},
        {"isconnect pc09 1", "Failed"},
        {"connect pc03", "Failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(request(installation_.port, c.request), c.reply) << c.request;

    testsupport::Sql db(installation_.databasePath());
    EXPECT_EQ(db.rows("SELECT CLIENT, MODULE, PID, NCORES, END IS NULL FROM LICENSE ORDER BY ID;"),
              (std::vector<std::string>{"pc01|editor|4242|1|0", "pc02|draw|7|1|1"}));

    const std::vector<std::string> lines = installation_.logLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t::.*)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].find("\t::") + 3), cases[i].request);
    }
    if (daemon()) {
        EXPECT_EQ(count(program.standardOutput(), "Connection established"), 0u);  // no line per connection
    } else {
        EXPECT_GE(count(program.standardOutput(), "Connection established. New socket num is "), std::size(cases));
    }

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// The example session of doc/protocol.md, read from its "session" block so that the page and the program
// cannot drift apart: each "-- connection" opens one, each "> TEXT" sends TEXT, "< TEXT" must be the reply
// to the byte, "-- closed by the server" must follow, and "-- no reply" is proved by the next reply on the
// same connection arriving alone. Every request is one daily log line, in order.
TEST_P(EndToEnd, TheProtocolPagesExampleSessionGetsTheRepliesItShows) {
    const std::string page = readFile(TALLYKEEP_PROTOCOL_DOC);
    const std::string open = "```session\n";
    const std::size_t begin = page.find(open);
    ASSERT_NE(begin, std::string::npos) << "no session block in " << TALLYKEEP_PROTOCOL_DOC;
    const std::size_t end = page.find("```", begin + open.size());
    std::istringstream block(page.substr(begin + open.size(), end - begin - open.size()));

    Program program(installation_, "protocol");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    std::optional<testsupport::Client> client;
    std::vector<std::string> sent;
    std::size_t replies = 0;
    for (std::string line; std::getline(block, line);) {
        SCOPED_TRACE(line);
        if (line.rfind("-- connection ", 0) == 0) {
            client.emplace(static_cast<int>(installation_.port));
            ASSERT_TRUE(client->connected());
        } else if (line.rfind("> ", 0) == 0) {
            ASSERT_TRUE(client);
            // One request per read of the server: the one before it must have been taken, which its log
            // line shows.
            ASSERT_TRUE(program.waitFor([&] { return installation_.logLines().size() == sent.size(); }));
            sent.push_back(line.substr(2));
            ASSERT_TRUE(client->send(sent.back()));
        } else if (line.rfind("< ", 0) == 0) {
            ASSERT_TRUE(client);
            const std::string expected = line.substr(2);
            EXPECT_EQ(client->receive(expected.size(), kReplyDeadline), expected);
            ++replies;
        } else if (line == "-- closed by the server") {
            ASSERT_TRUE(client);
            EXPECT_EQ(client->receive(SIZE_MAX, kReplyDeadline), "");
            EXPECT_TRUE(client->closedByPeer());
        } else {
            EXPECT_EQ(line, "-- no reply") << "a line the session block does not know";
        }
    }
    EXPECT_GE(sent.size(), 8u);
    EXPECT_GE(replies, 6u);
    ASSERT_TRUE(program.waitFor([&] { return installation_.logLines().size() == sent.size(); }));
    std::vector<std::string> logged;
    for (const std::string& line : installation_.logLines()) logged.push_back(line.substr(line.find("\t::") + 3));
    EXPECT_EQ(logged, sent);
    EXPECT_EQ(program.stop(), 0) << program.standardError();
}

TEST_P(DesktopEndToEnd, SecondStartEndsAtOnceWhileTheFirstServes) {
    Program first(installation_, "first");
    ASSERT_TRUE(first.waitUntilServing(installation_.port)) << first.standardError();

    Program second(installation_, "second");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitExit(), 0) << second.standardError();
    EXPECT_EQ(second.standardOutput(), "");
    EXPECT_EQ(second.standardError(), "Tallykeep is already running: another instance holds the lock " +
                                          (installation_.runtime / "Morlun Tallykeep.lock").string() + "\n");

    EXPECT_TRUE(first.running());
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(), 0) << first.standardError();
}

// The desktop program answers without a database, and says once that nothing is stored; what it
// acknowledged waits for the next start in the pending file.
TEST_P(DesktopEndToEnd, AnswersWithoutADatabaseAndSaysSoOnce) {
    std::filesystem::create_directories(installation_.databasePath());  // a folder: no database opens there
    Program program(installation_, "desktop");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");
    EXPECT_EQ(request(installation_.port, "connect pc02 editor 2"), "connect");
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
    EXPECT_EQ(count(program.standardError(), "Nothing is being stored: " + installation_.databasePath()), 1u)
        << program.standardError();
    EXPECT_NE(readFile(installation_.install / "License" / "license-pending.txt").find("pc02"), std::string::npos);
}

// The earlier run ends by SIGINT, the later by SIGTERM: both are the way out of "Exit".
TEST_P(EndToEnd, OpenRecordsOfAnEarlierRunAreKnownAfterARestart) {
    {
        Program earlier(installation_, "earlier");
        ASSERT_TRUE(earlier.waitUntilServing(installation_.port)) << earlier.standardError();
        ASSERT_EQ(request(installation_.port, "connect pc01 editor 4242"), "connect");
        earlier.signal(SIGINT);
        ASSERT_EQ(earlier.waitExit(), 0) << earlier.standardError();
    }
    Program later(installation_, "later");
    ASSERT_TRUE(later.waitUntilServing(installation_.port)) << later.standardError();
    EXPECT_EQ(request(installation_.port, "isconnect pc01 4242"), "isconnect");
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 4242"), "Already register pid! 4242connect");

    testsupport::Sql db(installation_.databasePath());
    EXPECT_EQ(db.rows("SELECT CLIENT, MODULE, PID, END IS NULL FROM LICENSE;"),
              std::vector<std::string>{"pc01|editor|4242|1"});
    later.signal(SIGTERM);
    EXPECT_EQ(later.waitExit(), 0) << later.standardError();
}

// The desktop program keeps running without serving, as its window asks; the daemon exits 1 at once, naming
// the address and the port, so that systemd's Restart= can act.
TEST_P(EndToEnd, APortInUseLeavesTheDesktopRunningAndEndsTheDaemon) {
    Descriptor occupant(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(installation_.port);
    ASSERT_EQ(::bind(occupant.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(occupant.get(), 8), 0);

    Program program(installation_, "first");
    if (daemon()) {
        EXPECT_EQ(program.waitExit(), 1) << program.standardError();
        EXPECT_EQ(program.standardError().find("<3>Cannot listen on 0.0.0.0:" + std::to_string(installation_.port) +
                                               ": Address already in use\n"),
                  program.standardError().find("<3>Cannot"))
            << program.standardError();
        EXPECT_NE(program.standardError().find("<3>Cannot"), std::string::npos) << program.standardError();
        return;
    }
    ASSERT_TRUE(program.waitForError("Address already in use")) << program.standardError();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(program.running());
    EXPECT_EQ(count(program.standardOutput(), "Connection established"), 0u);

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

TEST_P(EndToEnd, SigtermWhileClientsSendEndsCleanly) {
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();

    constexpr int kClients = 4;
    constexpr int kMaxRounds = 5000;
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            const std::string name = "pc" + std::to_string(client);
            for (int round = 0; round < kMaxRounds && !stop; ++round) {
                const std::string pid = std::to_string(round);
                for (const std::string& text : {"connect " + name + " module " + pid, "isconnect " + name + " " + pid,
                                                "disconnect " + name + " " + pid}) {
                    if (request(installation_.port, text)) ++replies;
                }
            }
        });
    }
    const auto busy = Clock::now() + kStartDeadline;
    while (replies < 30 && Clock::now() < busy) std::this_thread::sleep_for(kPollStep);
    EXPECT_GE(replies, 30);

    program.signal(SIGTERM);
    const std::optional<int> exitCode = program.waitExit();
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(exitCode, 0) << program.standardError();

    testsupport::Sql db(installation_.databasePath());
    EXPECT_EQ(db.rows("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
    EXPECT_FALSE(db.rows("SELECT COUNT(*) FROM LICENSE;").empty());
}

// Silent connections beyond the descriptor limit cannot keep a working client out: the longest-silent
// ones make room, and the evictions are reported once, not per connection.
TEST_P(EndToEnd, SilentConnectionsUnderADescriptorLimitNeverKeepAClientOut) {
    Program program(installation_, "first", {.environment = {harness::kConnectionLines}, .descriptorLimit = 200});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    const std::size_t probes = count(program.standardOutput(), "Connection established");

    std::vector<std::unique_ptr<testsupport::Client>> silent;
    for (int i = 0; i < 300; ++i) {
        silent.push_back(std::make_unique<testsupport::Client>(installation_.port));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    ASSERT_TRUE(program.waitFor([&] {
        return count(program.standardOutput(), "Connection established") >= probes + 300;
    })) << program.standardError();

    testsupport::Client client(installation_.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("connect pc01 editor 4242"));
    EXPECT_EQ(client.receive(7, kReplyDeadline), "connect");  // kept out, it would wait for the idle limit
    EXPECT_EQ(count(program.standardError(), "Closed silent connections to make room for new ones"), 1u)
        << program.standardError();

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// Connections that sent a byte each (a request that is no command: logged, no reply, kept open) make room
// like silent ones: the one silent longest goes, so that a working client is answered.
TEST_P(EndToEnd, SpokenConnectionsUnderADescriptorLimitNeverKeepAClientOut) {
    struct Form {
        const char* name;
        std::vector<const char*> sources;  // the spoken connections come from these in turn
        const char* client;
    };
    const Form forms[] = {
        // Past its share an address's own connection silent longest goes, also for a client of that address.
        {"one address", {"127.0.0.2"}, "127.0.0.2"},
        // None of them near its share: the connection limit alone decides.
        {"six addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}, "127.0.0.1"},
    };
    constexpr int kSpoken = 156;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        Installation installation;
        Program program(installation, "first", {.environment = {}, .descriptorLimit = 200});
        ASSERT_TRUE(program.waitUntilServing(installation.port)) << program.standardError();

        std::vector<std::unique_ptr<testsupport::Client>> spoken;
        for (int i = 0; i < kSpoken; ++i) {
            spoken.push_back(
                std::make_unique<testsupport::Client>(installation.port, form.sources[i % form.sources.size()]));
            ASSERT_TRUE(spoken.back()->send("x")) << i;
            // Logged: it has spoken before the next one comes.
            ASSERT_TRUE(program.waitFor([&] { return installation.logLines().size() == i + 1u; })) << i;
        }

        testsupport::Client client(installation.port, form.client);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("connect pc01 editor 4242"));
        EXPECT_EQ(client.receive(7, kReplyDeadline), "connect");
        EXPECT_TRUE(spoken.front()->closedByServer());
        EXPECT_EQ(count(program.standardError(), "Closed silent connections to make room for new ones: most from "), 1u)
            << program.standardError();

        program.signal(SIGTERM);
        EXPECT_EQ(program.waitExit(), 0) << program.standardError();
    }
}

// One address that opens connections past the whole limit, each sending a byte, holds only its share of
// them: a client from another address is answered.
TEST_P(EndToEnd, TricklingConnectionsFromOneAddressNeverKeepAnotherOut) {
    Program program(installation_, "first", {.environment = {harness::kConnectionLines}});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();

    constexpr int kTrickling = 1023 + 30;
    std::vector<std::unique_ptr<testsupport::Client>> trickling;
    for (int i = 0; i < kTrickling; ++i) {
        trickling.push_back(std::make_unique<testsupport::Client>(installation_.port, "127.0.0.2"));
        ASSERT_TRUE(trickling.back()->send("x")) << i;
    }
    ASSERT_TRUE(program.waitFor([&] {
        return count(program.standardOutput(), "Connection established") >= std::size_t{kTrickling};
    })) << program.standardError();

    testsupport::Client client(installation_.port, "127.0.0.3");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("connect pc01 editor 4242"));
    EXPECT_EQ(client.receive(7, kReplyDeadline), "connect");
    EXPECT_TRUE(trickling.back()->staysOpenAndSilent());
    EXPECT_EQ(count(program.standardError(), "to make room for new ones: most from 127.0.0.2 ("), 1u)
        << program.standardError();

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

TEST_P(EndToEnd, SilentConnectionsAreClosedAfterTheIdleLimit) {
    constexpr auto kIdleLimit = 700ms;
    Program program(installation_, "first",
                    {.environment = {std::string(platform::TestSettings::kIdleLimitVariable) + "=700"}});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();

    const auto connected = Clock::now();
    testsupport::Client silent(installation_.port);
    testsupport::Client afterDisconnect(installation_.port);
    ASSERT_TRUE(afterDisconnect.send("disconnect pc01 1"));
    EXPECT_EQ(afterDisconnect.receive(10), "disconnect");
    EXPECT_TRUE(silent.closedByServer(kReplyDeadline));
    EXPECT_GE(Clock::now() - connected, kIdleLimit);  // not before the limit
    EXPECT_TRUE(afterDisconnect.closedByServer(kReplyDeadline));

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// The database's log filled past kFullAt by another program, which a reader keeps from starting over: every
// commit of the server must then write beyond that, where a file-size limit of kFullAt on the running
// server makes a full disk for the database alone, while the small daily log and pending file still grow.
class FullLog {
public:
    static constexpr rlim_t kFullAt = 1024 * 1024;

    explicit FullLog(const std::string& database) : filler_(database), reader_(database) {
        filled_ = filler_.exec(
                      "PRAGMA wal_autocheckpoint=0; CREATE TABLE FILLER(DATA BLOB);"
                      "INSERT INTO FILLER VALUES (zeroblob(2097152));") &&
                  reader_.exec("BEGIN") && reader_.value("SELECT count(*) FROM FILLER") == "1" &&
                  fs::file_size(database + "-wal") > 2 * kFullAt;
    }
    ~FullLog() { reader_.exec("COMMIT"); }

    bool filled() const { return filled_; }

private:
    testsupport::Sql filler_;
    testsupport::Sql reader_;
    bool filled_ = false;
};

// A full disk, made by a file-size limit on the running program below where its next commit must write,
// while the small log and output files still grow.
TEST_P(EndToEnd, ConnectsOnAFullDiskAreStoredWithTheirStartOnceSpaceReturns) {
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    FullLog log(installation_.databasePath());
    ASSERT_TRUE(log.filled());

    rlimit roomy{};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, nullptr, &roomy), 0);
    rlimit full = roomy;
    full.rlim_cur = FullLog::kFullAt;
    const std::string before = testsupport::Sql(":memory:").value("SELECT datetime('now')");
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &full, nullptr), 0);

    constexpr int kConnects = 20;
    for (int i = 0; i < kConnects; ++i) {
        const std::string text = "connect pc" + std::to_string(i) + " editor " + std::to_string(i);
        EXPECT_EQ(request(installation_.port, text), "connect") << text;
    }
    EXPECT_EQ(count(program.standardError(), "SQL error"), 1u) << program.standardError();  // once, not per request

    std::this_thread::sleep_for(1100ms);  // a START taken after the disk came back would differ
    const std::string full_until = testsupport::Sql(":memory:").value("SELECT datetime('now')");
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &roomy, nullptr), 0);
    EXPECT_EQ(request(installation_.port, "connect later editor 99"), "connect");

    testsupport::Sql db(installation_.databasePath());
    EXPECT_EQ(db.rows("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
    const std::vector<std::string> rows = db.rows("SELECT CLIENT, PID, START FROM LICENSE ORDER BY ID;");
    ASSERT_EQ(rows.size(), kConnects + 1u);
    for (int i = 0; i < kConnects; ++i) {
        const std::string prefix = "pc" + std::to_string(i) + "|" + std::to_string(i) + "|";
        ASSERT_EQ(rows[i].rfind(prefix, 0), 0u) << rows[i];
        const std::string start = rows[i].substr(prefix.size());
        EXPECT_GE(start, before) << rows[i];
        EXPECT_LT(start, full_until) << rows[i];
    }
    EXPECT_EQ(rows.back().rfind("later|99|", 0), 0u);

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// ---- The usage history under a client fleet, kills and failures ---------------------------------------

namespace history {

// What the clients were told, to be checked against the table row by row.
struct Answered {
    std::mutex lock;
    std::vector<std::pair<std::string, int>> connects;     // "connect" replies
    std::vector<std::pair<std::string, int>> disconnects;  // "disconnect" replies
    int refused = 0;                                       // "Already register pid!" where none was open
    void add(std::vector<std::pair<std::string, int>>& to, const std::string& client, int pid) {
        std::lock_guard guard(lock);
        to.emplace_back(client, pid);
    }
};

// One client's loop, as a client process does it: each request on its own connection, the next only
// after the reply. Fresh pids: connect, isconnect and every second time disconnect. Reused pids (1 to 5):
// connect, isconnect, disconnect each time.
void clientLoop(int port, const std::string& client, bool reusePids, Clock::time_point until, Answered& answered,
                int firstPid = 1) {
    for (int cycle = 0; Clock::now() < until; ++cycle) {
        const int pid = reusePids ? 1 + cycle % 5 : firstPid + cycle;
        const std::string id = std::to_string(pid);
        const auto connected = request(port, "connect " + client + " m " + id);
        if (!connected) return;  // the program is gone
        if (*connected == "connect") {
            answered.add(answered.connects, client, pid);
        } else {
            std::lock_guard guard(answered.lock);
            ++answered.refused;
        }
        if (!request(port, "isconnect " + client + " " + id)) return;
        if (reusePids || cycle % 2 == 1) {
            const auto disconnected = request(port, "disconnect " + client + " " + id);
            if (!disconnected) return;
            if (*disconnected == "disconnect") answered.add(answered.disconnects, client, pid);
        }
    }
}

// Every answered connect has exactly its one row, every answered disconnect ended it, and the other uses
// are still open.
void expectTheTableMatches(const std::string& databasePath, Answered& answered, bool exactOpen = true) {
    testsupport::Sql db(databasePath);
    EXPECT_EQ(db.rows("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
    std::map<std::pair<std::string, int>, std::vector<bool>> rows;  // per use: END IS NULL of each row
    for (const std::string& row : db.rows("SELECT CLIENT, PID, END IS NULL FROM LICENSE ORDER BY ID;")) {
        const std::size_t first = row.find('|'), second = row.rfind('|');
        rows[{row.substr(0, first), std::stoi(row.substr(first + 1, second - first - 1))}].push_back(row.back() == '1');
    }
    std::map<std::pair<std::string, int>, int> connects, disconnects;
    for (const auto& use : answered.connects) ++connects[use];
    for (const auto& use : answered.disconnects) ++disconnects[use];
    for (const auto& [use, count] : connects) {
        const auto found = rows.find(use);
        ASSERT_NE(found, rows.end()) << "no row for " << use.first << " " << use.second;
        EXPECT_EQ(found->second.size(), static_cast<std::size_t>(count)) << use.first << " " << use.second;
        const auto ended = disconnects.count(use) ? disconnects[use] : 0;
        const auto open = std::count(found->second.begin(), found->second.end(), true);
        EXPECT_LE(open, 1) << "split use " << use.first << " " << use.second;
        if (exactOpen) {
            EXPECT_EQ(open, count - ended) << use.first << " " << use.second;
        }
        if (ended > 0) {
            EXPECT_FALSE(found->second.back()) << "answered disconnect left open " << use.first;
        }
    }
    if (!exactOpen) return;  // a kill may take the reply of a stored write with it
    for (const auto& [use, flags] : rows) {
        EXPECT_TRUE(connects.count(use)) << "row for a connect never answered: " << use.first << " " << use.second;
    }
}

}  // namespace history

TEST_P(EndToEnd, AFleetOfClientsKeepsOneRowPerUseAndEndsEveryAnsweredDisconnect) {
    Program program(installation_, "fleet");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    history::Answered answered;
    const auto until = Clock::now() + 4s;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back(history::clientLoop, installation_.port, "s" + std::to_string(c), c % 2 == 1, until,
                             std::ref(answered), 1);
    }
    for (auto& client : clients) client.join();

    EXPECT_EQ(answered.refused, 0);  // each reused pid was disconnected before its next connect
    EXPECT_GT(answered.connects.size(), 8u);
    history::expectTheTableMatches(installation_.databasePath(), answered);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// A disconnect and a connect of one registered process sent at once on two connections. A connect taken
// before the disconnect is refused ("Already register pid!") and the disconnect ends the use; one taken
// after it is a new use that stays open. Either way the process's next isconnect leaves one open row. A
// connect once slipped in between the two halves of a disconnect: answered "connect", its use was ended
// at once.
TEST_P(EndToEnd, ARacingDisconnectAndConnectOfOneProcessKeepEveryAnsweredConnectOpen) {
    Program program(installation_, "race");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    const int port = installation_.port;
    constexpr int kRacers = 4;
    constexpr int kPairsEach = 750;
    const auto until = Clock::now() + 30s;  // sanitizer builds get through fewer pairs
    std::mutex lock;
    std::map<int, bool> connected;  // per pid: whether the racing connect was answered "connect"
    std::atomic<int> wrongReplies{0};
    auto race = [&](int racer) {
        for (int i = 0; i < kPairsEach && Clock::now() < until; ++i) {
            const int pid = 1 + racer * kPairsEach + i;
            const std::string id = std::to_string(pid);
            if (request(port, "connect race m " + id) != "connect") ++wrongReplies;
            testsupport::Client leaving(port), coming(port);
            leaving.send("disconnect race " + id);
            coming.send("connect race m " + id);
            leaving.closeWrite();
            coming.closeWrite();
            const std::string left = leaving.receive(SIZE_MAX, kReplyDeadline);
            const std::string came = coming.receive(SIZE_MAX, kReplyDeadline);
            if (left != "disconnect" || (came != "connect" && came != "Already register pid! " + id + "connect")) {
                ++wrongReplies;
                continue;
            }
            std::lock_guard guard(lock);
            connected[pid] = came == "connect";
        }
    };
    auto openRows = [&] {
        std::map<int, int> open;
        testsupport::Sql db(installation_.databasePath());
        for (const std::string& row : db.rows("SELECT PID, END IS NULL FROM LICENSE WHERE CLIENT = 'race'")) {
            open[std::stoi(row.substr(0, row.find('|')))] += row.back() == '1';
        }
        return open;
    };
    std::vector<std::thread> racers;
    for (int r = 0; r < kRacers; ++r) racers.emplace_back(race, r);
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(wrongReplies, 0);
    ASSERT_GT(connected.size(), 100u);

    int wrong = 0;
    std::map<int, int> open = openRows();
    for (const auto& [pid, answered] : connected) {
        if (open[pid] != (answered ? 1 : 0) && ++wrong <= 5) {
            ADD_FAILURE() << "pid " << pid << (answered ? " connected" : " refused") << ", " << open[pid] << " open";
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << connected.size() << " pairs";

    for (const auto& entry : connected) {
        if (request(port, "isconnect race " + std::to_string(entry.first)) != "isconnect") ++wrongReplies;
    }
    EXPECT_EQ(wrongReplies, 0);
    open = openRows();
    for (const auto& entry : connected) EXPECT_EQ(open[entry.first], 1) << "pid " << entry.first;
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// kill -9 in the middle of heartbeat and connect load: nothing that was answered is missing.
TEST_P(EndToEnd, KilledUnderLoadLosesNothingAcknowledged) {
    history::Answered answered;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Program program(installation_, "killed" + std::to_string(round));
        ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
        const auto until = Clock::now() + 1500ms;
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back(history::clientLoop, installation_.port, "k" + std::to_string(c), false, until,
                                 std::ref(answered), 1 + round * 100000);
        }
        std::this_thread::sleep_for(800ms);
        program.signal(SIGKILL);
        for (auto& client : clients) client.join();
        ASSERT_EQ(program.waitExit(), 128 + SIGKILL);
    }
    // A reply sent just before the kill may belong to a write that was not committed yet only if it was
    // answered early: never. What was answered is in the table; what was not may be there too.
    history::expectTheTableMatches(installation_.databasePath(), answered, false);

    Program later(installation_, "later");
    ASSERT_TRUE(later.waitUntilServing(installation_.port)) << later.standardError();
    std::lock_guard guard(answered.lock);
    std::set<std::pair<std::string, int>> ended(answered.disconnects.begin(), answered.disconnects.end());
    const auto open = std::find_if(answered.connects.begin(), answered.connects.end(),
                                   [&](const auto& use) { return !ended.count(use); });
    ASSERT_NE(open, answered.connects.end());
    const std::string pid = std::to_string(open->second);
    EXPECT_EQ(request(installation_.port, "connect " + open->first + " m " + pid),
              "Already register pid! " + pid + "connect");  // known again after the restart
    later.signal(SIGTERM);
    EXPECT_EQ(later.waitExit(), 0) << later.standardError();
}

TEST_P(EndToEnd, AForeignLockMakesRequestsWaitAndLosesNothing) {
    Program program(installation_, "locked");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    history::Answered answered;
    std::vector<std::thread> clients;
    {
        testsupport::Sql foreign(installation_.databasePath());
        const auto until = Clock::now() + 7s;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back(history::clientLoop, installation_.port, "f" + std::to_string(c), false, until,
                                 std::ref(answered), 1);
        }
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(foreign.exec("BEGIN EXCLUSIVE;"));
        std::this_thread::sleep_for(5s);
        foreign.exec("COMMIT;");
    }
    for (auto& client : clients) client.join();
    history::expectTheTableMatches(installation_.databasePath(), answered);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

TEST_P(EndToEnd, ADeletedDatabaseIsMadeAgainWithEveryUse) {
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    ASSERT_EQ(request(installation_.port, "connect before m 1"), "connect");
    fs::remove(installation_.databasePath());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(request(installation_.port, "connect after m " + std::to_string(i)), "connect");
    }
    program.signal(SIGTERM);
    ASSERT_EQ(program.waitExit(), 0) << program.standardError();
    EXPECT_NE(program.standardError().find("was deleted or replaced"), std::string::npos);

    Program later(installation_, "later");
    ASSERT_TRUE(later.waitUntilServing(installation_.port)) << later.standardError();
    testsupport::Sql db(installation_.databasePath());
    // The use that was open when the file went is still open in the new one.
    EXPECT_EQ(
        db.rows("SELECT CLIENT, PID, END IS NULL FROM LICENSE ORDER BY CLIENT, PID;"),
        (std::vector<std::string>{"after|0|1", "after|1|1", "after|2|1", "after|3|1", "after|4|1", "before|1|1"}));
    later.signal(SIGTERM);
    EXPECT_EQ(later.waitExit(), 0) << later.standardError();
}

TEST_P(EndToEnd, AFileThatIsNoDatabaseIsAStartUpFailure) {
    std::ofstream(installation_.databasePath()) << std::string(4096, 'x');
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitForError("The usage database cannot be used") || daemon()) << program.standardError();
    if (daemon()) {
        EXPECT_EQ(program.waitExit(), 1) << program.standardError();
        EXPECT_NE(program.standardError().find("<3>The usage database cannot be used"), std::string::npos);
        EXPECT_NE(program.standardError().find("file is not a database"), std::string::npos) << program.standardError();
        return;
    }
    EXPECT_NE(program.standardError().find("file is not a database"), std::string::npos) << program.standardError();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(testsupport::Client(installation_.port).connected());
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// The local time now as the daily log writes it.
std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// While the Log folder cannot be made (a file stands in its place) every request is still answered, standard
// error says so once, and once the folder can be made the day's log gets every line, in order, with its time.
TEST_P(EndToEnd, LinesOfAnUnwritableLogAreWrittenOnceItCanBeWritten) {
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    std::ofstream(installation_.install / "Log") << "a file where the folder belongs";

    constexpr int kRequests = 100;
    const std::string before = localStamp();
    for (int i = 0; i < kRequests; ++i) {
        const std::string text = "connect pc" + std::to_string(i) + " editor " + std::to_string(i);
        ASSERT_EQ(request(installation_.port, text), "connect") << text;
    }
    std::this_thread::sleep_for(1100ms);  // a stamp taken when the lines are written at last would differ
    const std::string unwritableUntil = localStamp();
    fs::remove(installation_.install / "Log");
    ASSERT_EQ(request(installation_.port, "isconnect pc0 0"), "isconnect");

    const std::vector<std::string> lines = installation_.logLines();
    ASSERT_EQ(lines.size(), kRequests + 1u);
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(lines[i].substr(lines[i].find("\t::") + 3),
                  "connect pc" + std::to_string(i) + " editor " + std::to_string(i));
        const std::string stamp = lines[i].substr(0, lines[i].find('\t'));
        EXPECT_GE(stamp, before) << lines[i];
        EXPECT_LT(stamp, unwritableUntil) << lines[i];
    }
    EXPECT_EQ(lines.back().substr(lines.back().find("\t::") + 3), "isconnect pc0 0");

    const std::string errors = program.standardError();
    EXPECT_EQ(count(errors, "Failed to open log file!"), 1u) << errors;
    EXPECT_LE(count(errors, "\n"), 3u) << errors;

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// A full disk until the exit: the writes go to the pending file, and the next start stores them. SIGQUIT
// takes the same clean way out as SIGTERM.
TEST_P(EndToEnd, WritesPendingAtTheExitAreStoredByTheNextStart) {
    for (const int stop : {SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGQUIT");
        Installation installation;
        {
            Program program(installation, "full");
            ASSERT_TRUE(program.waitUntilServing(installation.port)) << program.standardError();
            FullLog log(installation.databasePath());
            ASSERT_TRUE(log.filled());
            rlimit limit{};
            ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
            limit.rlim_cur = FullLog::kFullAt;
            ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
            for (int i = 0; i < 100; ++i) {
                const std::string text = "connect pc" + std::to_string(i) + " editor " + std::to_string(i);
                ASSERT_EQ(request(installation.port, text), "connect") << text;
            }
            program.signal(stop);
            ASSERT_EQ(program.waitExit(), 0) << program.standardError();
            EXPECT_NE(program.standardError().find("100 usage writes could not be stored"), std::string::npos)
                << program.standardError();
        }
        const fs::path pendingFile = installation.install / "License" / "license-pending.txt";
        ASSERT_TRUE(fs::exists(pendingFile));

        Program later(installation, "later");
        ASSERT_TRUE(later.waitUntilServing(installation.port)) << later.standardError();
        testsupport::Sql db(installation.databasePath());
        EXPECT_EQ(db.value("SELECT count(*) FROM LICENSE WHERE END IS NULL;"), "100");
        EXPECT_EQ(request(installation.port, "connect pc7 editor 7"), "Already register pid! 7connect");
        EXPECT_FALSE(fs::exists(pendingFile));
        later.signal(SIGTERM);
        EXPECT_EQ(later.waitExit(), 0) << later.standardError();
    }
}

// A disk on which neither the database nor the pending file can grow: the writes acknowledged meanwhile
// are lost at the exit, which says so in its exit status (the line on standard error cannot be written to
// this test's file either).
TEST_P(EndToEnd, AnExitThatLosesAcknowledgedWritesEndsWithStatusOne) {
    Program program(installation_, "lost");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    rlimit limit{};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = 0;
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    for (int i = 0; i < 5; ++i) {
        const std::string text = "connect pc" + std::to_string(i) + " editor " + std::to_string(i);
        ASSERT_EQ(request(installation_.port, text), "connect") << text;
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 1) << program.standardError();
}

// The pending-writes file is read as a stream: a start with a million lines in it takes about the memory
// of a start without it.
TEST_P(EndToEnd, AMillionLinePendingFileStartsWithBoundedMemory) {
    auto peakKilobytes = [](Program& program) {
        std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };
    long without = 0;
    {
        Program program(installation_, "plain");
        ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
        without = peakKilobytes(program);
        EXPECT_EQ(program.stop(), 0);
    }
    {
        // One use and a million confirmations of it: cheap to store, large to hold. The sanitizer builds,
        // which leave the memory bound to the plain build and replay about ten times slower, take a tenth:
        // still ten times the lines the start takes into memory at a time.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        constexpr int kConfirmations = 1000000;
#else
        constexpr int kConfirmations = 100000;
#endif
        std::ofstream file(installation_.install / "License" / "license-pending.txt", std::ios::binary);
        file << "2026-12-16 10:00:00\tinsert\tpc01\t7\teditor\n";
        for (int i = 0; i < kConfirmations; ++i) file << "2026-12-16 10:00:01\tconfirm\tpc01\t7\t\n";
    }
    Program program(installation_, "replay");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    const long with = peakKilobytes(program);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory back (ASan's quarantine) and shadow what was touched: the bound holds
    // for the program as it is shipped.
    EXPECT_LT(with, without + 64 * 1024) << "peak " << with << " kB against " << without << " kB";
#else
    (void)with;
    (void)without;
#endif
    EXPECT_EQ(testsupport::Sql(installation_.databasePath()).value("SELECT TIMESTAMP FROM LICENSE WHERE PID = 7"),
              "2026-12-16 10:00:01");
    EXPECT_FALSE(fs::exists(installation_.install / "License" / "license-pending.txt"));
    EXPECT_EQ(program.stop(), 0) << program.standardError();
}

// ---- Signals -----------------------------------------------------------------------------------------

// Standard output read by `head -c 100`, which goes away after its hundred bytes: the lines after it are
// lost, the server is not.
TEST_P(EndToEnd, AClosedStandardOutputCostsNoRequest) {
    const fs::path pipe = installation_.root / "stdout.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const pid_t head =
        testsupport::spawnProgram({"/usr/bin/head", "-c", "100", pipe.string()}, {}, "/dev/null", "/dev/null");
    ASSERT_GT(head, 0);
    Program program(installation_, "piped",
                    {.environment = {harness::kConnectionLines}, .standardOutput = pipe.string()});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    for (int i = 0; i < 20; ++i) {
        const std::string text = "connect pc" + std::to_string(i) + " editor " + std::to_string(i);
        EXPECT_EQ(request(installation_.port, text), "connect") << text;
    }
    int status = 0;
    EXPECT_EQ(::waitpid(head, &status, 0), head);  // it had its hundred bytes long before the twentieth
    EXPECT_TRUE(program.running());
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

TEST_P(EndToEnd, UserSignalsAreIgnoredWithOneLine) {
    Program program(installation_, "first");
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    for (const auto& [number, line] : {std::pair{SIGUSR1, "Ignored SIGUSR1"}, std::pair{SIGUSR2, "Ignored SIGUSR2"}}) {
        program.signal(number);
        ASSERT_TRUE(program.waitForError(line)) << program.standardError();
        EXPECT_EQ(count(program.standardError(), line), 1u);
        EXPECT_EQ(request(installation_.port, "connect pc01 editor " + std::to_string(number)), "connect");
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

// A plain HTTP GET of the status listener; the whole reply, headers and body.
std::string httpGet(int port, const std::string& target) {
    testsupport::Client client(port);
    if (!client.connected() || !client.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    return client.receive(SIZE_MAX, kReplyDeadline);
}

// SIGHUP reads the options file again (the next retention purge uses the new day count; a changed port is
// said to need a restart) and the seat file, each with a line.
TEST_P(EndToEnd, SighupReloadsTheRetentionAndTheSeatFile) {
    testsupport::Sql db(installation_.databasePath());
    ASSERT_TRUE(db.exec(usagetable::kCreateTable));
    // The stale purge runs once just after the port listens, and would end the use below at once; after
    // it only the retention purge runs this often. This use, as old, shows that it has run.
    ASSERT_TRUE(
        db.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
                "('stale', 1, 'editor', 1, datetime('now', '-3 days'), datetime('now', '-2 days'));"));
    Program program(installation_, "first",
                    {.arguments = {"--status", installation_.statusAddress()},
                     .environment = {std::string(platform::TestSettings::kPurgePeriodVariable) + "=200",
                                     std::string(platform::TestSettings::kStalePurgePeriodVariable) + "=3600000"}});
    ASSERT_TRUE(program.waitUntilServing(installation_.port)) << program.standardError();
    // An ended use past the retention days moves on into the history beside the database: ended either way.
    const std::string history =
        (std::filesystem::path(installation_.databasePath()).parent_path() / usagetable::kHistoryFileName).string();
    const auto ended = [&](const std::string& client) {
        const std::string query = "SELECT END IS NOT NULL FROM LICENSE WHERE CLIENT = '" + client + "';";
        return db.value(query) == "1" ||
               (std::filesystem::exists(history) && testsupport::Sql(history).value(query) == "1");
    };
    ASSERT_TRUE(program.waitFor([&] { return ended("stale"); })) << program.standardError();
    // A use another program wrote, last confirmed two days ago: within 100 days, past 1. Beside it, in the
    // same statement, one past 100 days: once a purge has ended that one, it has looked at both.
    ASSERT_TRUE(
        db.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) VALUES "
                "('old', 1, 'editor', 1, datetime('now', '-3 days'), datetime('now', '-2 days')), "
                "('ancient', 1, 'editor', 1, datetime('now', '-300 days'), datetime('now', '-200 days'));"));
    ASSERT_TRUE(program.waitFor([&] { return ended("ancient"); })) << program.standardError();
    EXPECT_EQ(db.value("SELECT END IS NULL FROM LICENSE WHERE CLIENT = 'old';"), "1");

    harness::writeFile(
        installation_.install / "License" / "lmoption.txt",
        "{\"info\":{\"port\":" + std::to_string(installation_.port + 1) + "},\"db\":{\"retentionDays\":1}}");
    harness::writeFile(installation_.seatFile(), "{\"seats\": {\"editor\": 3}}");
    program.signal(SIGHUP);
    ASSERT_TRUE(program.waitForError("retention now 1 days (was 100)")) << program.standardError();
    EXPECT_TRUE(program.waitForError("port " + std::to_string(installation_.port + 1) + " needs a restart"));
    EXPECT_TRUE(program.waitForError("read again: seats now for 1 modules (were 0)")) << program.standardError();
    EXPECT_TRUE(program.waitFor([&] { return ended("old"); }));
    EXPECT_NE(httpGet(installation_.statusPort, "/metrics").find("tallykeep_seats{module=\"editor\"} 3"),
              std::string::npos);
    EXPECT_EQ(request(installation_.port, "connect pc01 editor 1"), "connect");  // still on its port

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.standardError();
}

INSTANTIATE_TEST_SUITE_P(Programs, EndToEnd, ::testing::ValuesIn(programs()), programName);
#ifdef TALLYKEEP_DESKTOP
INSTANTIATE_TEST_SUITE_P(Programs, DesktopEndToEnd, ::testing::Values(std::string(TALLYKEEP_DESKTOP)), programName);
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DesktopEndToEnd);
#endif

}  // namespace
