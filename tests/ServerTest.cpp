#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "log/PendingLogList.h"
#include "platform/MessageBox.h"
#include "platform/ProcessLimits.h"
#include "server/Protocol.h"
#include "server/Server.h"
#include "service/ConsoleReports.h"
#include "service/UsageService.h"

using testsupport::Client;
using testsupport::Sql;
using testsupport::TempInstall;
using namespace std::chrono_literals;

namespace {

// The two events, as the views hear of them.
enum Event : unsigned { kLogChanged = 1, kUsageChanged = 2 };

// Records the events the server sends, in order, and keeps the logged requests as the log view would.
class Recorder : public RequestEvents {
public:
    void requestLogged(const std::string& text) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(kLogChanged);
        pending.append(LogModule(text));
    }
    void usesChanged() override {
        std::lock_guard lock(mutex_);
        messages_.push_back(kUsageChanged);
    }
    void requestHandled(std::string_view, std::string_view, std::string_view, std::chrono::nanoseconds) override {
        std::lock_guard lock(mutex_);
        ++handled_;
    }
    // Requests answered; the last event of each.
    int handled() {
        std::lock_guard lock(mutex_);
        return handled_;
    }

    std::vector<unsigned> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    int count(unsigned message) {
        auto all = messages();
        return static_cast<int>(std::count(all.begin(), all.end(), message));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
        handled_ = 0;
    }

    PendingLogList pending;

private:
    std::mutex mutex_;
    std::vector<unsigned> messages_;  // Guarded by mutex_.
    int handled_ = 0;                 // Guarded by mutex_.
};

using TestHost = UsageService;

// Collects message boxes instead of showing them, as a display would: a box put up without waiting stays
// up until the test dismisses it.
class BoxRecorder {
public:
    BoxRecorder() {
        platform::setMessageBoxPresenter([this](const std::string& text, platform::MessageIcon) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        });
        platform::setMessageBoxPoster(
            [this](const std::string& text, platform::MessageIcon, std::function<void()> dismissed) {
                std::lock_guard lock(mutex_);
                texts_.push_back(text);
                up_.push_back(std::move(dismissed));
            });
    }
    ~BoxRecorder() {
        platform::setMessageBoxPoster(nullptr);
        platform::setMessageBoxPresenter(nullptr);
        dismissAll();
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Closes the boxes that are up, as the user would.
    void dismissAll() {
        std::vector<std::function<void()>> up;
        {
            std::lock_guard lock(mutex_);
            up.swap(up_);
        }
        for (auto& dismissed : up) dismissed();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;         // Guarded by mutex_.
    std::vector<std::function<void()>> up_;  // Guarded by mutex_.
};

// The request text of a daily log line.
std::string loggedRequest(const std::string& line) { return line.substr(line.find("\t::") + 3); }

using testsupport::eventually;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Server& server = host.createServer(recorder);
        host.listen(port);
        ASSERT_TRUE(server.listening());
    }

    // Sends one request on a connection of its own and waits until the server has closed it.
    void request(const std::string& text) {
        Client client(port);
        ASSERT_TRUE(client.send(text));
        ASSERT_TRUE(client.drainUntilClosed()) << text;
    }

    std::vector<std::string> rows() {
        return Sql(install.database()).rows("SELECT CLIENT, PID, MODULE, NCORES, END IS NULL FROM LICENSE ORDER BY ID");
    }

    std::vector<std::string> loggedTexts() {
        std::vector<std::string> texts;
        for (const auto& entry : recorder.pending.takeAll()) texts.push_back(entry.text());
        return texts;
    }

    TempInstall install;
    Recorder recorder;
    BoxRecorder boxes;
    int port = testsupport::freePort();
    TestHost host{install.env()};  // last: stops the server before the rest goes
};

TEST(SplitRequestTest, EveryBlankEndsAToken) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"connect alpha editor 4242", {"connect", "alpha", "editor", "4242"}},
        {"connect  alpha", {"connect", "", "alpha"}},
        {" connect", {"", "connect"}},
        {"connect ", {"connect", ""}},
        {"", {""}},
        {"isconnect a 1\r\n", {"isconnect", "a", "1\r\n"}},
        {"tab\tstays", {"tab\tstays"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitRequest(c.text), c.tokens) << c.text;
}

struct ProtocolCase {
    const char* name;
    std::vector<std::string> before;    // connects and disconnects on connections of their own, handled first
    std::vector<std::string> requests;  // sent one after the other on one connection
    std::string reply;                  // all bytes the connection receives
    bool staysOpen;
    std::vector<std::string> rows;  // CLIENT|PID|MODULE|NCORES|open afterwards
    int usageNotifications;         // sent for the requests of the connection
};

const ProtocolCase kProtocolCases[] = {
    {"Connect", {}, {"connect alpha editor 4242"}, "connect", false, {"alpha|4242|editor|1|1"}, 1},
    {"ConnectTwice",
     {"connect alpha editor 4242"},
     {"connect alpha editor 4242"},
     "Already register pid! 4242connect",
     false,
     {"alpha|4242|editor|1|1"},
     1},
    {"ConnectNegativePid",
     {"connect alpha editor -1"},
     {"connect alpha editor -1"},
     "Already register pid! -1connect",
     false,
     {"alpha|-1|editor|1|1"},
     1},
    {"ConnectWithLineEnd", {}, {"connect alpha editor 4242\r\n"}, "connect", false, {"alpha|4242|editor|1|1"}, 1},
    // An empty client or module name is answered like too few words, and stores nothing.
    {"ConnectTwoBlanks", {}, {"connect  alpha editor"}, "Failed", false, {}, 0},
    {"ConnectEmptyModule", {}, {"connect alpha  4242"}, "Failed", false, {}, 0},
    {"DisconnectEmptyClient", {}, {"disconnect  4242"}, "Failed", true, {}, 0},
    {"IsConnectEmptyClient", {}, {"isconnect  4242"}, "Failed", false, {}, 0},
    {"ConnectTooFewWords", {}, {"connect alpha editor"}, "Failed", false, {}, 0},
    {"DisconnectRegistered",
     {"connect alpha editor 4242"},
     {"disconnect alpha 4242"},
     "disconnect",
     true,
     {"alpha|4242|editor|1|0"},
     1},
    {"DisconnectUnknown", {}, {"disconnect alpha 4242"}, "disconnect", true, {}, 1},
    {"DisconnectTooFewWords",
     {"connect alpha editor 4242"},
     {"disconnect alpha"},
     "Failed",
     true,
     {"alpha|4242|editor|1|1"},
     0},
    {"DisconnectThenConnect",
     {"connect alpha editor 1"},
     {"disconnect alpha 1", "connect alpha editor 2"},
     "disconnectconnect",
     false,
     {"alpha|1|editor|1|0", "alpha|2|editor|1|1"},
     2},
    {"IsConnectRegistered",
     {"connect alpha editor 4242"},
     {"isconnect alpha 4242"},
     "isconnect",
     false,
     {"alpha|4242|editor|1|1"},
     0},
    {"IsConnectAfterDisconnect",
     {"connect alpha editor 4242", "disconnect alpha 4242"},
     {"isconnect alpha 4242"},
     "isconnect",
     false,
     {"alpha|4242|editor|1|0", "alpha|4242|editor|1|1"},
     1},
    {"IsConnectNeverSeen", {}, {"isconnect alpha 4242"}, "Failed", false, {}, 0},
    {"IsConnectTooFewWords", {}, {"isconnect"}, "Failed", false, {}, 0},
    {"CapitalisedCommand", {}, {"Connect alpha editor 4242"}, "", true, {}, 0},
    {"UnknownCommand", {}, {"hello"}, "", true, {}, 0},
    {"EmptyText", {}, {std::string("\0connect alpha editor 1", 23)}, "", true, {}, 0},
};

// Names the case instead of dumping its bytes in test listings.
void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

// The table through the protocol itself, without a socket: what a connection's read loop hands over (the
// text up to its first NUL byte), one request after the other, as one connection sends them.
class ProtocolTest : public ::testing::TestWithParam<ProtocolCase> {
protected:
    // Handles text as the read loop would; true when the connection stays open after it.
    bool handle(const std::string& text, std::string& replied) {
        const Reply reply = [&replied](std::string_view bytes) { replied += bytes; };
        return handleRequest(store, recorder, install.env(), reply, std::string(text.c_str()));
    }

    std::vector<std::string> rows() {
        return Sql(install.database()).rows("SELECT CLIENT, PID, MODULE, NCORES, END IS NULL FROM LICENSE ORDER BY ID");
    }

    TempInstall install;
    ConsoleReports reports;
    License store{install.env(), reports};
    Recorder recorder;
};

TEST_P(ProtocolTest, RepliesAndRows) {
    const ProtocolCase& c = GetParam();
    for (const auto& text : c.before) {
        std::string ignored;
        handle(text, ignored);  // each on a connection of its own: the reply goes nowhere
    }
    recorder.clear();

    std::string replied;
    bool staysOpen = true;
    for (const auto& text : c.requests) {
        ASSERT_TRUE(staysOpen) << "the connection was closed before " << text;
        staysOpen = handle(text, replied);
    }
    EXPECT_EQ(replied, c.reply);
    EXPECT_EQ(staysOpen, c.staysOpen);
    EXPECT_EQ(recorder.count(kLogChanged), static_cast<int>(c.requests.size()));
    EXPECT_EQ(recorder.handled(), static_cast<int>(c.requests.size()));
    EXPECT_EQ(recorder.count(kUsageChanged), c.usageNotifications);
    EXPECT_EQ(rows(), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Requests, ProtocolTest, ::testing::ValuesIn(kProtocolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One case of the table end to end, over real connections: requests on connections of their own first,
// then two requests on one connection, its replies back to back and its close after the connect.
TEST_F(ServerTest, ProtocolCaseOverASocket) {
    const ProtocolCase& c =
        *std::find_if(std::begin(kProtocolCases), std::end(kProtocolCases),
                      [](const ProtocolCase& one) { return one.name == std::string("DisconnectThenConnect"); });
    for (const auto& text : c.before) {
        // Each of these notifies once, after its reply; its handled event, the last, comes after that
        // notification, so that the counts cleared below hold none of its events.
        int notified = recorder.count(kUsageChanged);
        int handled = recorder.handled();
        Client client(port);
        client.send(text);
        ASSERT_TRUE(eventually([&] { return recorder.handled() == handled + 1; })) << text;
        ASSERT_EQ(recorder.count(kUsageChanged), notified + 1) << text;
    }
    recorder.clear();
    loggedTexts();

    Client client(port);
    for (const auto& text : c.requests) {
        ASSERT_TRUE(client.send(text));
        // Each request is its own receive on the server: wait for its handling before the next.
        ASSERT_TRUE(eventually([&] { return recorder.pending.takeAll().size() == 1; })) << text;
    }
    EXPECT_EQ(client.receive(c.reply.size()), c.reply);
    EXPECT_TRUE(client.closedByServer());
    // Each request's handled event comes after every notification it sends.
    EXPECT_TRUE(eventually([&] { return recorder.handled() == static_cast<int>(c.requests.size()); }));
    EXPECT_EQ(recorder.count(kUsageChanged), c.usageNotifications);
    EXPECT_EQ(rows(), c.rows);
}

// An isconnect of a process never recorded tells the console so before its reply.
TEST_F(ServerTest, IsConnectOfAProcessNeverRecordedSaysSoOnTheConsole) {
    testing::internal::CaptureStdout();
    Client client(port);
    ASSERT_TRUE(client.send("isconnect alpha 4242"));
    EXPECT_EQ(client.receive(6, 10s), "Failed");
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("No matching module found.\n"), std::string::npos) << said;
}

TEST_F(ServerTest, EveryRequestIsLoggedBeforeItIsHandled) {
    request("connect alpha editor 4242");
    auto messages = recorder.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], kLogChanged);
    EXPECT_EQ(messages[1], kUsageChanged);
    EXPECT_EQ(loggedTexts(), std::vector<std::string>{"connect alpha editor 4242"});

    std::ostringstream content;
    auto logFolder = install.root() / "Log";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logFolder)) {
        if (entry.is_regular_file()) content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    }
    EXPECT_NE(content.str().find("\t::connect alpha editor 4242\r\n"), std::string::npos);
}

TEST_F(ServerTest, UnwritableLogStillAnswersTheRequest) {
    std::ofstream(install.root() / "Log") << "a file where the folder belongs";
    request("connect alpha editor 4242");
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Failed to open log file!"});
    EXPECT_EQ(loggedTexts(), std::vector<std::string>{"connect alpha editor 4242"});  // still on screen
    EXPECT_EQ(rows(), std::vector<std::string>{"alpha|4242|editor|1|1"});

    // The box stays up (nobody closes it): later requests are answered at once, and no second box comes.
    for (int pid = 1; pid <= 20; ++pid) {
        Client client(port);
        ASSERT_TRUE(client.send("connect beta editor " + std::to_string(pid)));
        EXPECT_EQ(client.receive(7), "connect") << pid;
    }
    EXPECT_EQ(boxes.texts().size(), 1u);
    boxes.dismissAll();
    request("connect gamma editor 1");
    EXPECT_EQ(boxes.texts().size(), 2u);  // the next failure after the box was closed shows it again

    // Once the log can be written, the kept lines come first, in order.
    std::filesystem::remove(install.root() / "Log");
    request("connect delta editor 1");
    std::vector<std::string> expected{"connect alpha editor 4242"};
    for (int pid = 1; pid <= 20; ++pid) expected.push_back("connect beta editor " + std::to_string(pid));
    expected.push_back("connect gamma editor 1");
    expected.push_back("connect delta editor 1");
    std::vector<std::string> logged;
    for (const std::string& line : install.logLines()) logged.push_back(loggedRequest(line));
    EXPECT_EQ(logged, expected);
}

TEST_F(ServerTest, OverLongRequestIsHandledInPiecesOf255Bytes) {
    Client client(port);
    client.send(std::string(300, 'x'));
    ASSERT_TRUE(eventually([&] { return recorder.count(kLogChanged) == 2; }));
    EXPECT_EQ(loggedTexts(), (std::vector<std::string>{std::string(255, 'x'), std::string(45, 'x')}));
    EXPECT_TRUE(client.staysOpenAndSilent());
}

// The reply comes whole and the close is orderly, although the server left bytes unread.
TEST_F(ServerTest, LongRequestGetsItsReplyAndAnOrderlyClose) {
    Client client(port);
    std::string text = "connect alpha editor 4242";
    text.resize(300, 'x');
    ASSERT_TRUE(client.send(text));
    EXPECT_EQ(client.receive(7), "connect");
    EXPECT_TRUE(client.closedByServer());  // a reset would fail the read instead of ending it
}

TEST_F(ServerTest, ClosedClientSideEndsTheConnection) {
    Client client(port);
    client.send("disconnect alpha 1");
    EXPECT_EQ(client.receive(10), "disconnect");
    client.closeWrite();
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, RequestWaitsForAnotherProcessesLockAndThenSucceeds) {
    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    Client client(port);
    client.send("connect alpha editor 4242");
    EXPECT_EQ(client.receive(7, 1500ms), "");  // still waiting
    other.exec("COMMIT");
    EXPECT_EQ(client.receive(7), "connect");
    EXPECT_EQ(rows(), std::vector<std::string>{"alpha|4242|editor|1|1"});
}

TEST_F(ServerTest, EachConnectionWritesOneLine) {
    testing::internal::CaptureStdout();
    request("connect a m 1");
    request("connect a m 2");
    std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("Connection established. New socket num is ", 0), 0u) << "[" << line << "]";
        ++count;
    }
    EXPECT_EQ(count, 2);
}

TEST_F(ServerTest, RandomBytesNeverHurtTheServer) {
    std::mt19937 random(20261215);
    const std::vector<std::string> words = {"connect", "disconnect", "isconnect",          " ",    "a", "1",
                                            "-7",      "\r\n",       std::string(1, '\0'), "\xff", "'"};
    for (int i = 0; i < 150; ++i) {
        std::string bytes;
        std::size_t length = random() % 600;
        bool wordy = i % 2 == 0;
        while (bytes.size() < length) {
            bytes += wordy ? words[random() % words.size()] : std::string(1, static_cast<char>(random()));
        }
        Client client(port);
        client.send(bytes);
        if (i % 3 == 0) client.closeWrite();
    }
    request("connect final editor 99");
    Sql sql(install.database());
    EXPECT_EQ(sql.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sql.value("SELECT count(*) FROM LICENSE WHERE CLIENT = 'final' AND PID = 99"), "1");
}

TEST_F(ServerTest, ListenErrorsAreShown) {
    UsageService second(install.env());
    second.createServer(RequestEvents::none());
    second.listen(port);  // taken by the fixture's server
    EXPECT_FALSE(second.server()->listening());
    host.listen(port);  // already listening
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{platform::systemErrorText(EADDRINUSE),
                                                       "Error to run license server\nError code: 10056"}));
    EXPECT_EQ(second.server()->listenOn(port).code(), Server::kBindFailed);
    EXPECT_EQ(host.server()->listenOn(port).code(), Server::kAlreadyListening);

    int otherPort = testsupport::freePort();  // a changed port starts without a restart
    second.listen(otherPort);
    EXPECT_TRUE(second.server()->listening());
    Client client(otherPort);
    client.send("isconnect nobody 1");
    EXPECT_EQ(client.receive(6), "Failed");
}

// A server with a small connection limit, for clients from several loopback addresses.
class ServerLimitsTest : public ::testing::Test {
protected:
    void start(std::size_t limit) {
        Server& server = host.createServer(recorder);
        server.setConnectionLimit(limit);
        host.listen(port);
        ASSERT_TRUE(server.listening());
    }
    // Waits until the server has logged count requests in all.
    bool logged(std::size_t count) {
        return eventually([&] {
            for (auto& entry : recorder.pending.takeAll()) texts.push_back(entry.text());
            return texts.size() >= count;
        });
    }

    TempInstall install;
    int port = testsupport::freePort();
    std::vector<std::string> texts;
    Recorder recorder;
    TestHost host{install.env()};  // last: stops the server before the rest goes
};

// Past the connection limit the connection silent longest makes room, whether it has spoken or not: the
// time since its last bytes counts, not whether it sent any.
TEST_F(ServerLimitsTest, ConnectionSilentLongestMakesRoomSpokenOrNot) {
    start(4);
    Client speaker(port, "127.0.0.2");
    ASSERT_TRUE(speaker.send("disconnect alpha 1"));
    ASSERT_EQ(speaker.receive(10), "disconnect");  // spoken, and kept open
    Client first(port, "127.0.0.3");
    Client second(port, "127.0.0.4");
    Client third(port, "127.0.0.5");
    ASSERT_TRUE(eventually([&] { return host.server()->connectionCount() == 4; }));  // all accepted
    ASSERT_TRUE(first.send("x"));  // trickles: now the most recently heard
    ASSERT_TRUE(logged(2));

    Client worker(port, "127.0.0.6");
    ASSERT_TRUE(worker.send("connect alpha editor 4242"));
    EXPECT_EQ(worker.receive(7), "connect");
    EXPECT_TRUE(speaker.closedByServer());
    EXPECT_TRUE(worker.closedByServer());
    ASSERT_TRUE(eventually([&] { return host.server()->connectionCount() == 3; }));  // the worker has gone

    Client next(port, "127.0.0.7");  // the room the worker left
    Client last(port, "127.0.0.8");  // past the limit: second, accepted before third, is silent longest
    EXPECT_TRUE(second.closedByServer());
    EXPECT_TRUE(first.staysOpenAndSilent());
    EXPECT_TRUE(third.staysOpenAndSilent());
    EXPECT_TRUE(last.send("isconnect nobody 1"));
    EXPECT_EQ(last.receive(6), "Failed");
    EXPECT_EQ(host.server()->evictions(), 2u);
}

// A connection whose request is being handled (here: waiting for another process's database lock) is never
// closed to make room, however long it has been silent.
TEST_F(ServerLimitsTest, ConnectionAtWorkIsNeverClosedToMakeRoom) {
    start(2);
    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    Client working(port, "127.0.0.2");
    ASSERT_TRUE(working.send("connect alpha editor 4242"));
    ASSERT_TRUE(logged(1));
    std::vector<std::unique_ptr<Client>> later;
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
        later.push_back(std::make_unique<Client>(port, address));
        ASSERT_TRUE(later.back()->connected());
    }
    EXPECT_TRUE(later.front()->closedByServer());
    EXPECT_TRUE(later.back()->staysOpenAndSilent());
    other.exec("COMMIT");
    EXPECT_EQ(working.receive(7), "connect");
}

// One address never holds more than a quarter of the limit: its new connections close its own connections
// silent longest, never another address's, and the report names it.
TEST_F(ServerLimitsTest, OneAddressHoldsAtMostAQuarterOfTheLimit) {
    start(8);
    ASSERT_EQ(host.server()->peerShare(), 2u);
    Client other(port, "127.0.0.3");
    testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 5; ++i) {
        flood.push_back(std::make_unique<Client>(port, "127.0.0.2"));
        ASSERT_TRUE(flood.back()->send("x")) << i;
        ASSERT_TRUE(logged(i + 1u)) << i;  // spoken, one after the other
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(flood[i]->closedByServer()) << i;
    EXPECT_TRUE(flood[3]->staysOpenAndSilent());
    EXPECT_TRUE(flood[4]->staysOpenAndSilent());
    EXPECT_TRUE(other.staysOpenAndSilent());
    EXPECT_EQ(host.server()->evictions(), 3u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("most from 127.0.0.2 ("), std::string::npos);
}

// The idle limit of the test settings replaces the five minutes: a silent connection is closed long before
// the client's deadline.
TEST(IdleLimitTest, TheTestSettingsLimitClosesASilentConnection) {
    TempInstall install;
    platform::TestSettings settings;
    settings.idleLimit = 200ms;
    const platform::Env env{install.env().clock, install.env().layout, settings};
    const int port = testsupport::freePort();
    TestHost host(env);
    host.createServer(RequestEvents::none());
    ASSERT_TRUE(host.listen(port));
    Client silent(port);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByServer());
}

// An address at its share whose every connection is at work gets its newcomer refused, not the work of
// another address closed; the refusal is counted with the evictions.
TEST_F(ServerLimitsTest, AnAddressWhoseShareIsAllAtWorkIsRefused) {
    start(4);
    ASSERT_EQ(host.server()->peerShare(), 1u);
    Sql other(install.database());
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    Client working(port, "127.0.0.2");
    ASSERT_TRUE(working.send("connect alpha editor 4242"));
    ASSERT_TRUE(logged(1));  // at work, waiting for the lock
    Client newcomer(port, "127.0.0.2");
    EXPECT_TRUE(newcomer.closedByServer());
    Client neighbour(port, "127.0.0.3");
    EXPECT_TRUE(neighbour.staysOpenAndSilent());
    EXPECT_EQ(host.server()->evictions(), 1u);
    other.exec("COMMIT");
    EXPECT_EQ(working.receive(7), "connect");
}

TEST(ConnectionLimitTest, FollowsTheDescriptorLimit) {
    TempInstall install;
    ConsoleReports reports;
    License store(install.database(), base::Clock::system(), reports);
    EXPECT_EQ(Server(RequestEvents::none(), store, install.env()).connectionLimit(),
              std::min<std::size_t>(Server::kMaxConnections, platform::descriptorLimit() - Server::kDescriptorReserve));
}

// Stopping while clients connect, send, idle and wait must neither hang nor let a connection thread
// touch the destroyed server; the sanitizer builds check the second half.
TEST(ServerShutdownTest, StopWhileClientsAreBusy) {
    TempInstall install;
    int port = testsupport::freePort();
    for (int round = 0; round < 3; ++round) {
        Recorder recorder;
        TestHost host(install.env());
        Server& server = host.createServer(recorder);
        host.store()->startPurgeWorker(20ms);
        host.listen(port);
        ASSERT_TRUE(server.listening());

        std::atomic<bool> running{true};
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; running; ++n) {
                    Client client(port);
                    if (!client.connected()) continue;
                    std::string pc = "pc" + std::to_string(c);
                    switch (n % 4) {
                        case 0:
                            client.send("connect " + pc + " editor " + std::to_string(n));
                            break;
                        case 1:
                            client.send("isconnect " + pc + " " + std::to_string(n - 1));
                            break;
                        case 2:
                            client.send("disconnect " + pc + " " + std::to_string(n - 2));
                            break;
                        case 3:
                            break;  // connects and says nothing
                    }
                    client.receive(1, 50ms);
                }
            });
        }
        // Blocked in its read when the server stops. Its reply shows it was accepted: one still in the
        // backlog would be reset by the closing listener instead (slow thread starts under TSan).
        Client idle(port);
        ASSERT_TRUE(idle.send("disconnect idle 1"));
        ASSERT_EQ(idle.receive(10), "disconnect");
        ASSERT_TRUE(eventually([&] { return recorder.count(kUsageChanged) > 10; }));
        host.stop();
        EXPECT_EQ(host.server(), nullptr);
        EXPECT_TRUE(idle.closedByServer());
        running = false;
        for (auto& client : clients) client.join();
    }
    EXPECT_EQ(Sql(install.database()).value("PRAGMA integrity_check"), "ok");
}

}  // namespace
