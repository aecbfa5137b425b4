// The real program against a baseline server that does only the work every request must do: receive it,
// append its line to the daily log file (open, write, close), run one SQLite statement on a connection
// opened and closed for it, reply. Both run as processes of their own on 127.0.0.1 and take the same load
// in turns, three rounds each. Prints a Markdown table; asserts nothing.
//   scripts/bench.sh                      (builds, then runs the line below)
//   build/bench/server_bench build/Tallykeep
// The baseline is this program itself, started as: server_bench --baseline <port> <installation folder>
// The daemon beside the desktop program and the baseline: server_bench build/Tallykeep --daemon build/tallykeepd
// The daemon on PostgreSQL (PostgresBench.cpp): server_bench build/tallykeepd --postgres | --takeover
// The heartbeats while the retention moves a million old uses into the history, against the same load without
// a move: server_bench build/Tallykeep --move build/tallykeepd

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PostgresBench.h"
#include "ProcessLaunch.h"
#include "TestSupport.h"
#include "db/UsageTable.h"
#include "platform/Env.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kSequential = 300;  // requests per round of a sequential case
constexpr int kCycles = 40;       // connect, isconnect, disconnect cycles per round
constexpr int kBurst = 50;
constexpr int kSustainClients = 8;
constexpr int kSustainEach = 60;
constexpr int kExitRuns = 20;
constexpr int kExitClients = 8;
constexpr auto kReplyDeadline = 10s;

using usagetable::kCreateTable;
// The program makes these at start-up; the baseline gets them too, so that both look records up alike.
using usagetable::kCreateIndexes;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- The baseline server ------------------------------------------------------------------------------

std::string baselineFolder;
std::mutex baselineLogLock;

void baselineLog(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char relative[64];
    std::snprintf(relative, sizeof relative, "/Log/%04d/%02d/%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    const std::string path = baselineFolder + relative;
    std::lock_guard lock(baselineLogLock);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0777);
        }
    }
    if (std::FILE* file = std::fopen(path.c_str(), "ae")) {
        std::fprintf(file, "%s\r\n", text.c_str());
        std::fclose(file);
    }
}

// One statement with the client, the pid and, for a connect, the module bound.
void baselineStatement(const char* sql, const std::string& client, int pid, const std::string* module) {
    sqlite3* db = nullptr;
    if (sqlite3_open((baselineFolder + "/License/license.db").c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, client.data(), static_cast<int>(client.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(statement, 2, pid);
            if (module)
                sqlite3_bind_text(statement, 3, module->data(), static_cast<int>(module->size()), SQLITE_TRANSIENT);
            sqlite3_step(statement);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

void baselineConnection(int fd) {
    char buffer[256] = {};
    ssize_t received = ::recv(fd, buffer, 255, 0);
    if (received > 0) {
        std::string request(buffer, static_cast<std::size_t>(received));
        baselineLog(request);
        std::vector<std::string> words;
        for (std::size_t start = 0;;) {
            std::size_t blank = request.find(' ', start);
            words.push_back(request.substr(start, blank - start));
            if (blank == std::string::npos) break;
            start = blank + 1;
        }
        std::string reply = "Failed";
        if (words[0] == "connect" && words.size() >= 4) {
            baselineStatement("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES) VALUES (?, ?, ?, 1);", words[1],
                              std::atoi(words[3].c_str()), &words[2]);
            reply = "connect";
        } else if (words[0] == "isconnect" && words.size() >= 3) {
            baselineStatement(
                "UPDATE LICENSE SET TIMESTAMP = datetime('now') WHERE CLIENT = ? AND PID = ? AND END IS NULL;",
                words[1], std::atoi(words[2].c_str()), nullptr);
            reply = "isconnect";
        } else if (words[0] == "disconnect" && words.size() >= 3) {
            baselineStatement(
                "UPDATE LICENSE SET END = CURRENT_TIMESTAMP WHERE CLIENT = ? AND PID = ? AND END IS NULL;", words[1],
                std::atoi(words[2].c_str()), nullptr);
            reply = "disconnect";
        }
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

int runBaseline(int port, const std::string& folder) {
    baselineFolder = folder;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        return 1;
    }
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(baselineConnection, fd).detach();
    }
}

// ---- Processes ----------------------------------------------------------------------------------------

// An installation folder with N open records of other clients, and an options file naming the port.
struct Installation {
    testsupport::TempInstall folder;
    int port = testsupport::freePort();

    explicit Installation(int openRecords) {
        std::ofstream(folder.root() / "License" / "lmoption.txt")
            << "{\"info\": {\"port\": " << port << "}, \"db\": {\"retentionDays\": 100}}";
        testsupport::Sql sql(folder.database());
        sql.exec(kCreateTable);
        sql.exec(kCreateIndexes);
        // Confirmed five minutes ago, so that every confirmation in a run changes its row: SQLite writes (and
        // syncs) nothing for an update that leaves a row as it was, as one in the same second would.
        sql.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                 std::to_string(openRecords) +
                 ") INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) SELECT 'seed' || (i % 50), i, "
                 "'editor', 1, datetime('now', '-5 minutes'), datetime('now', '-5 minutes') FROM n;");
    }
};

std::vector<std::string> withExtra(std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

class Process {
public:
    // Each process has a runtime folder of its own inside folder, so that the single-instance lock of
    // another program on this machine never keeps it from starting.
    Process(std::vector<std::string> args, const std::string& folder, std::vector<std::string> extra = {})
        : pid_(testsupport::spawnProgram(
              std::move(args),
              testsupport::environmentWith(
                  {"MORLUN_TALLYKEEP", "QT_QPA_PLATFORM", "DISPLAY", "LD_PRELOAD", "XDG_RUNTIME_DIR"},
                  withExtra({"MORLUN_TALLYKEEP=" + folder, "QT_QPA_PLATFORM=offscreen",
                             "XDG_RUNTIME_DIR=" + runtimeFolder(folder)},
                            std::move(extra))),
              "/dev/null", "/dev/null")) {}
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }

    // The CPU time the process has used so far, user and system, in ms.
    double cpuMs() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
        }
        return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Waits until something accepts on port; false after 30 s or when the process ended.
    bool waitUntilListening(int port) const {
        for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            if (testsupport::Client(port).connected()) return true;
        }
        return false;
    }
    // Waits until the process has ended by itself.
    void wait() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // SIGTERM, then the milliseconds until the process has ended (killed after 30 s).
    double terminate() {
        auto start = Clock::now();
        ::kill(pid_, SIGTERM);
        for (auto end = start + 30s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return millisSince(start);
            }
        }
        return millisSince(start);  // the destructor kills it
    }

private:
    static std::string runtimeFolder(const std::string& folder) {
        const std::filesystem::path runtime = std::filesystem::path(folder) / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        return runtime.string();
    }

    pid_t pid_ = -1;
};

std::string self;     // this program, for the baseline
std::string program;  // build/Tallykeep

// ---- Load ---------------------------------------------------------------------------------------------

// One request on a connection of its own; its latency in ms, or a negative value when the reply was wrong.
double request(int port, const std::string& text, const std::string& reply) {
    auto start = Clock::now();
    testsupport::Client client(port);
    if (!client.connected() || !client.send(text)) return -1;
    return client.receive(reply.size(), kReplyDeadline) == reply ? millisSince(start) : -1;
}

struct Sample {
    double seconds = 0;
    int requests = 0;
    int failed = 0;
    std::vector<double> latencies;  // ms
    void add(double ms) {
        ++requests;
        if (ms < 0) {
            ++failed;
        } else {
            latencies.push_back(ms);
        }
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string connect(int pid) { return "connect bench editor " + std::to_string(pid); }
std::string isconnect(int pid) { return "isconnect bench " + std::to_string(pid); }
std::string disconnect(int pid) { return "disconnect bench " + std::to_string(pid); }

// Unmeasured set-up and clean-up steps, so that every round meets the same number of open records.
void unmeasured(int port, int base, int count, std::string (*text)(int), const char* reply) {
    for (int i = 0; i < count; ++i) request(port, text(base + i), reply);
}

// One client sending requests in a row; each element of steps gives the requests of one step i.
Sample sequential(int port, int count, const std::function<Pairs(int)>& steps) {
    Sample sample;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        for (const auto& [text, reply] : steps(i)) sample.add(request(port, text, reply));
    }
    sample.seconds = millisSince(start) / 1000;
    return sample;
}

// clients threads, each sending its requests as fast as it can after a common start.
Sample parallel(int port, int clients, const std::function<Pairs(int)>& requestsOf) {
    Sample sample;
    std::mutex mutex;
    std::barrier start(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const Pairs requests = requestsOf(c);
            start.arrive_and_wait();
            for (const auto& [text, reply] : requests) {
                double ms = request(port, text, reply);
                std::lock_guard lock(mutex);
                sample.add(ms);
            }
        });
    }
    start.arrive_and_wait();
    auto begin = Clock::now();
    for (std::thread& thread : threads) thread.join();
    sample.seconds = millisSince(begin) / 1000;
    return sample;
}

struct Case {
    const char* name;
    std::function<Sample(int port, int base)> run;
};

const Case kSeqConnect{
    "seq connect", [](int port, int base) {
        Sample s = sequential(port, kSequential, [&](int i) { return Pairs{{connect(base + i), "connect"}}; });
        unmeasured(port, base, kSequential, disconnect, "disconnect");
        return s;
    }};
const Case kSeqIsconnect{
    "seq isconnect", [](int port, int base) {
        unmeasured(port, base, kSequential, connect, "connect");
        Sample s = sequential(port, kSequential, [&](int i) { return Pairs{{isconnect(base + i), "isconnect"}}; });
        unmeasured(port, base, kSequential, disconnect, "disconnect");
        return s;
    }};
const Case kCycle{"connect→isconnect→disconnect", [](int port, int base) {
                      return sequential(port, kCycles, [&](int i) {
                          return Pairs{{connect(base + i), "connect"},
                                       {isconnect(base + i), "isconnect"},
                                       {disconnect(base + i), "disconnect"}};
                      });
                  }};
const Case kBurstCase{
    "burst of 50 simultaneous connects", [](int port, int base) {
        Sample s = parallel(port, kBurst, [&](int c) { return Pairs{{connect(base + c), "connect"}}; });
        unmeasured(port, base, kBurst, disconnect, "disconnect");
        return s;
    }};
const Case kSustain{"8 clients sustaining isconnect", [](int port, int base) {
                        unmeasured(port, base, kSustainClients, connect, "connect");
                        Sample s = parallel(port, kSustainClients, [&](int c) {
                            return Pairs(kSustainEach, {isconnect(base + c), "isconnect"});
                        });
                        unmeasured(port, base, kSustainClients, disconnect, "disconnect");
                        return s;
                    }};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double percentile99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * 0.99))];
}

int failures = 0;

// Both servers on installations with openRecords seeded records; the cases alternate between them,
// round by round, the first server of a round swapping each time.
void compare(int openRecords, const std::vector<Case>& cases) {
    Installation programFolder(openRecords);
    Installation baselineFolderOf(openRecords);
    Process tallykeep({program}, programFolder.folder.root().string());
    Process baseline(
        {self, "--baseline", std::to_string(baselineFolderOf.port), baselineFolderOf.folder.root().string()},
        baselineFolderOf.folder.root().string());
    if (!tallykeep.waitUntilListening(programFolder.port) || !baseline.waitUntilListening(baselineFolderOf.port)) {
        std::printf("| servers did not start | %d | | | | | |\n", openRecords);
        return;
    }
    int base = 1000000;
    for (const Case& c : cases) {
        std::vector<double> rates[2];
        std::vector<double> latencies[2];
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const int which = (round + turn) % 2;  // 0 Tallykeep, 1 baseline
                const Sample s = c.run(which == 0 ? programFolder.port : baselineFolderOf.port, base);
                base += 10000;
                failures += s.failed;
                rates[which].push_back(s.requests / s.seconds);
                latencies[which].insert(latencies[which].end(), s.latencies.begin(), s.latencies.end());
            }
        }
        const double mine = median(rates[0]);
        const double theirs = median(rates[1]);
        std::printf("| %s | %d | %.0f | %.0f | %.2f | %.1f | %.1f |\n", c.name, openRecords, mine, theirs,
                    mine / theirs, percentile99(latencies[0]), percentile99(latencies[1]));
        std::fflush(stdout);
    }
}

// Busy loops beside the program, as other work on the machine would be.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// SIGTERM while 8 clients send connects: the time until the program has ended, over kExitRuns runs.
void exitUnderLoad(int busyLoops) {
    BusyLoops busy(busyLoops);
    std::vector<double> times;
    for (int run = 0; run < kExitRuns; ++run) {
        Installation folder(0);
        Process tallykeep({program}, folder.folder.root().string());
        if (!tallykeep.waitUntilListening(folder.port)) continue;
        std::atomic<bool> sending{true};
        std::vector<std::thread> clients;
        for (int c = 0; c < kExitClients; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; sending; ++n) request(folder.port, connect(c * 1000000 + n), "connect");
            });
        }
        std::this_thread::sleep_for(300ms);
        times.push_back(tallykeep.terminate());
        sending = false;
        for (std::thread& client : clients) client.join();
    }
    const long under = std::count_if(times.begin(), times.end(), [](double ms) { return ms < 1000; });
    std::printf(
        "| exit after SIGTERM, 8 clients sending connects%s | 0 | median %.0f ms, max %.0f ms | | | %ld of %d "
        "runs under 1 s | |\n",
        busyLoops ? ", 2 busy loops beside it" : "", median(times),
        times.empty() ? 0 : *std::max_element(times.begin(), times.end()), under, kExitRuns);
    std::fflush(stdout);
}

// ---- Heartbeats -----------------------------------------------------------------------------------------

// clients threads confirming the seeded uses round-robin for the given time, each request on its own
// connection: client c confirms uses c, c + clients, c + 2 clients, ... of the uses seeded.
Sample heartbeats(int port, int clients, int uses, std::chrono::milliseconds length) {
    Sample sample;
    std::mutex mutex;
    std::barrier start(clients + 1);
    std::vector<std::thread> threads;
    const auto until = [&] { return Clock::now() + length; };
    Clock::time_point end;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            for (int use = c; Clock::now() < end; use = (use + clients) % uses) {
                const double ms =
                    request(port, "isconnect seed" + std::to_string(use % 50) + " " + std::to_string(use), "isconnect");
                std::lock_guard lock(mutex);
                sample.add(ms);
            }
        });
    }
    end = until();
    start.arrive_and_wait();
    auto begin = Clock::now();
    for (std::thread& thread : threads) thread.join();
    sample.seconds = millisSince(begin) / 1000;
    return sample;
}

// The heartbeat load on both servers in turn, on this machine's disk or with every sync 5 ms slower.
void heartbeatCase(int openRecords, int clients, bool slow) {
    const int seeded = std::max(openRecords, clients);  // with none open, each client confirms a use of its own
    std::vector<std::string> extra;
    if (slow) extra = {std::string("LD_PRELOAD=") + SLOW_SYNC_LIBRARY, "TALLYKEEP_SLOW_SYNC_MS=5"};
    Sample samples[2];
    for (int which = 0; which < 2; ++which) {
        Installation folder(seeded);
        std::vector<std::string> args{program};
        if (which == 1) args = {self, "--baseline", std::to_string(folder.port), folder.folder.root().string()};
        Process server(args, folder.folder.root().string(), extra);
        if (!server.waitUntilListening(folder.port)) {
            std::printf("| heartbeats: server did not start |\n");
            return;
        }
        samples[which] = heartbeats(folder.port, clients, seeded, 3s);
        failures += samples[which].failed;
    }
    const double mine = samples[0].requests / samples[0].seconds;
    const double theirs = samples[1].requests / samples[1].seconds;
    std::printf("| heartbeats, %d clients%s | %d | %.0f | %.0f | %.2f | %.1f | %.1f |\n", clients,
                slow ? ", slow storage" : "", openRecords, mine, theirs, mine / theirs,
                percentile99(samples[0].latencies), percentile99(samples[1].latencies));
    std::fflush(stdout);
}

// The heartbeat load on Tallykeep alone, then beside a reader of the database that holds its read lock for
// 20 ms every 50 ms (a backup, an admin's query), then beside the statistics tool run again and again: a
// reader may hold the server up by about as long as it holds its lock, not more.
void readerCase(int openRecords, int clients) {
    const std::string stats = (std::filesystem::path(program).parent_path() / "tallykeep-stats").string();
    const char* names[] = {"alone", "a reader holding 20 ms every 50 ms", "tallykeep-stats in a loop"};
    Sample samples[3];
    for (int reader = 0; reader < 3; ++reader) {
        if (reader == 2 && !std::filesystem::exists(stats)) break;
        Installation folder(openRecords);
        Process server({program}, folder.folder.root().string(), {});
        if (!server.waitUntilListening(folder.port)) {
            std::printf("| reader: server did not start |\n");
            return;
        }
        std::atomic<bool> reading{true};
        std::thread load([&] {
            testsupport::Sql sql(folder.folder.database());
            while (reading && reader == 1) {
                sql.exec("BEGIN");
                sql.value("SELECT count(*) FROM LICENSE WHERE ID < 100");  // takes the shared lock
                std::this_thread::sleep_for(20ms);
                sql.exec("COMMIT");
                std::this_thread::sleep_for(30ms);
            }
            while (reading && reader == 2) {
                Process report({stats, "--db", folder.folder.database(), "--json"}, folder.folder.root().string(), {});
                report.wait();
            }
        });
        samples[reader] = heartbeats(folder.port, clients, openRecords, 5s);
        reading = false;
        load.join();
        failures += samples[reader].failed;
    }
    const double alone = samples[0].requests / samples[0].seconds;
    for (int reader = 1; reader < 3 && samples[reader].seconds > 0; ++reader) {
        const double rate = samples[reader].requests / samples[reader].seconds;
        std::printf("| heartbeats, %d clients, %s | %d | %.0f | %.0f (alone) | %.2f | %.1f | %.1f (alone) |\n", clients,
                    names[reader], openRecords, rate, alone, rate / alone, percentile99(samples[reader].latencies),
                    percentile99(samples[0].latencies));
    }
    std::fflush(stdout);
}

// ---- Status listener ------------------------------------------------------------------------------------

// One GET on a connection of its own, read in large pieces so that the client costs little CPU: the
// whole reply's size, or -1; its time in ms in took.
long httpGet(int port, const std::string& path, double& took) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::vector<char> buffer(1 << 16);
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) reply.append(buffer.data(), n);
    }
    ::close(fd);
    took = millisSince(start);
    return reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 ? static_cast<long>(reply.size()) : -1;
}

// The heartbeat load for 5 s; when scraped, scrapeOnce runs once a second meanwhile, on a thread of its own.
Sample heartbeatsScraped(int port, int clients, int openRecords, bool scraped,
                         const std::function<void()>& scrapeOnce) {
    std::atomic<bool> stop{false};
    std::thread scraper;
    if (scraped) {
        scraper = std::thread([&] {
            for (auto next = Clock::now(); !stop; next += 1s) {
                scrapeOnce();
                while (!stop && Clock::now() < next + 1s) std::this_thread::sleep_for(10ms);
            }
        });
    }
    const Sample sample = heartbeats(port, clients, openRecords, 5s);
    stop = true;
    if (scraper.joinable()) scraper.join();
    return sample;
}

// A scraped case: what the row calls it, how its installation is readied (false: a tool is missing), the
// program's arguments beyond the status listener's address, and one scrape.
struct ScrapedCase {
    const char* what;
    std::function<bool(const std::string& root)> prepare;
    std::function<std::vector<std::string>(const std::string& root)> arguments;
    std::function<void(int statusPort, const std::string& root)> scrapeOnce;
};

// The heartbeat load at openRecords open uses, Tallykeep with its status listener, without and with a scrape
// each second; three rounds each, alternating, each on a program started afresh; median rate. False when
// the program did not start (the row says so).
bool scrapedRow(const ScrapedCase& c, int openRecords, int clients) {
    std::vector<double> rates[2];
    std::vector<double> latencies[2];
    for (int round = 0; round < 3; ++round) {
        for (int scraping = 0; scraping < 2; ++scraping) {
            Installation folder(openRecords);
            const std::string root = folder.folder.root().string();
            if (!c.prepare(root)) {
                std::printf("| %s: openssl or htpasswd missing |\n", c.what);
                return false;
            }
            const int statusPort = testsupport::freePort();
            Process server(withExtra({program, "--status", "127.0.0.1:" + std::to_string(statusPort)},
                                     c.arguments(root)),
                           root);
            if (!server.waitUntilListening(folder.port) || !server.waitUntilListening(statusPort)) {
                std::printf("| %s: server did not start |\n", c.what);
                return false;
            }
            const Sample sample = heartbeatsScraped(folder.port, clients, openRecords, scraping == 1,
                                                    [&] { c.scrapeOnce(statusPort, root); });
            failures += sample.failed;
            rates[scraping].push_back(sample.requests / sample.seconds);
            latencies[scraping].insert(latencies[scraping].end(), sample.latencies.begin(), sample.latencies.end());
        }
    }
    const double without = median(rates[0]);
    const double with = median(rates[1]);
    std::printf("| heartbeats, %d clients, %s | %d | %.0f | %.0f (unscraped) | %.2f | %.1f | %.1f (unscraped) |\n",
                clients, c.what, openRecords, with, without, with / without, percentile99(latencies[1]),
                percentile99(latencies[0]));
    return true;
}

// /metrics and /api/v1/uses fetched once a second meanwhile.
void scrapeCase(int openRecords, int clients) {
    std::vector<double> usesTimes;
    int scrapeFailures = 0;
    const ScrapedCase plain{
        "/metrics + /api/v1/uses each second", [](const std::string&) { return true; },
        [](const std::string&) { return std::vector<std::string>{}; },
        [&](int statusPort, const std::string&) {
            double ms = 0;
            if (httpGet(statusPort, "/metrics", ms) < 0) ++scrapeFailures;
            if (httpGet(statusPort, "/api/v1/uses", ms) < 0) ++scrapeFailures;
            usesTimes.push_back(ms);
        }};
    if (!scrapedRow(plain, openRecords, clients)) return;
    if (!usesTimes.empty()) {
        std::printf("| /api/v1/uses while scraped (%zu fetches) | %d | median %.1f ms | max %.1f ms | | | |\n",
                    usesTimes.size(), openRecords, median(usesTimes),
                    *std::max_element(usesTimes.begin(), usesTimes.end()));
    }
    if (scrapeFailures > 0) std::printf("\n%d status fetches failed.\n", scrapeFailures);
    std::fflush(stdout);
}

// /api/v1/uses at openRecords open uses, fetched 20 times one after another with nothing else running.
void usesTiming(int openRecords) {
    Installation folder(openRecords);
    const int statusPort = testsupport::freePort();
    Process server({program, "--status", "127.0.0.1:" + std::to_string(statusPort)}, folder.folder.root().string());
    if (!server.waitUntilListening(folder.port) || !server.waitUntilListening(statusPort)) return;
    std::vector<double> times;
    long size = 0;
    for (int i = 0; i < 20; ++i) {
        double ms = 0;
        size = httpGet(statusPort, "/api/v1/uses", ms);
        if (size > 0) times.push_back(ms);
        std::this_thread::sleep_for(250ms);  // past the listener's reuse of its copy: each one fresh
    }
    if (times.empty()) return;
    std::printf("| /api/v1/uses alone (20 fetches, %ld bytes) | %d | median %.1f ms | max %.1f ms | | | |\n", size,
                openRecords, median(times), *std::max_element(times.begin(), times.end()));
    std::fflush(stdout);
}

// ---- Status listener over TLS with a user ----------------------------------------------------------------

// A CA and a certificate for 127.0.0.1 made by openssl, a web config with TLS and one user (bcrypt cost 10,
// htpasswd's), all in folder. False when a tool is missing.
bool makeWebConfig(const std::string& folder, const std::string& password) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + folder +
        "' && exec >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl req -x509 " +
        ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && "
        "openssl req " +
        ec +
        " -keyout server.key -out server.csr -subj /CN=bench && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem "
        "-extfile ext && printf 'tls_server_config:\\n  cert_file: server.pem\\n  key_file: server.key\\n"
        "basic_auth_users:\\n  ' > web.yml && htpasswd -nbB -C 10 prometheus '" +
        password +
        "' | "
        "sed 's/:/: /' | head -1 >> web.yml";
    return std::system(script.c_str()) == 0;
}

// One /metrics over plain HTTP, or over TLS with basic auth, each on a connection of its own.
bool scrape(int port, bool tls, const std::string& folder, const std::string& password) {
    if (!tls) {
        double ms = 0;
        return httpGet(port, "/metrics", ms) > 0;
    }
    // As Prometheus does: one connection, kept alive from scrape to scrape.
    static std::map<int, std::unique_ptr<httplib::SSLClient>> clients;
    std::unique_ptr<httplib::SSLClient>& client = clients[port];
    if (!client) {
        client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        client->set_ca_cert_path((folder + "/ca.pem").c_str());
        client->set_basic_auth("prometheus", password.c_str());
        client->set_keep_alive(true);
    }
    const auto reply = client->Get("/metrics");
    return reply && reply->status == 200;
}

// The heartbeat load at openRecords open uses while /metrics is scraped each second over TLS with basic
// auth, against the same load unscraped (three rounds each, alternating, median rate); then the program's
// CPU time per scrape over TLS with a cached bcrypt result and over plain HTTP, with nothing else running.
void tlsScrapeCase(int openRecords, int clients) {
    const std::string password = "correct horse battery staple";
    int scrapeFailures = 0;
    const ScrapedCase tls{
        "/metrics over TLS + basic auth each second",
        [&](const std::string& root) { return makeWebConfig(root, password); },
        [](const std::string& root) { return std::vector<std::string>{"--web.config.file", root + "/web.yml"}; },
        [&](int statusPort, const std::string& root) {
            if (!scrape(statusPort, true, root, password)) ++scrapeFailures;
        }};
    if (!scrapedRow(tls, openRecords, clients)) return;

    // CPU per scrape: the first TLS scrape pays bcrypt, the rest use the cached result.
    Installation folder(openRecords);
    const std::string root = folder.folder.root().string();
    if (!makeWebConfig(root, password)) return;
    const int plainPort = testsupport::freePort();
    const int tlsPort = testsupport::freePort();
    double perScrape[2] = {0, 0};
    constexpr int kScrapes = 1000;
    for (int tls = 0; tls < 2; ++tls) {
        std::vector<std::string> args{program, "--status", "127.0.0.1:" + std::to_string(tls ? tlsPort : plainPort)};
        if (tls) args.insert(args.end(), {"--web.config.file", root + "/web.yml"});
        Installation run(openRecords);
        Process server(args, run.folder.root().string());
        if (!server.waitUntilListening(run.port) || !server.waitUntilListening(tls ? tlsPort : plainPort)) return;
        if (!scrape(tls ? tlsPort : plainPort, tls, root, password)) ++scrapeFailures;  // bcrypt, once
        std::this_thread::sleep_for(500ms);
        const double before = server.cpuMs();
        for (int i = 0; i < kScrapes; ++i) {
            if (!scrape(tls ? tlsPort : plainPort, tls, root, password)) ++scrapeFailures;
        }
        perScrape[tls] = (server.cpuMs() - before) / kScrapes;
    }
    std::printf(
        "| program CPU per /metrics scrape (%d scrapes): TLS + basic auth (cached) vs plain HTTP | %d | %.2f ms "
        "| %.2f ms (plain) | %.2f | | |\n",
        kScrapes, openRecords, perScrape[1], perScrape[0], perScrape[0] > 0 ? perScrape[1] / perScrape[0] : 0);
    if (scrapeFailures > 0) std::printf("\n%d status fetches failed.\n", scrapeFailures);
    std::fflush(stdout);
}

}  // namespace

// ---- The daemon --------------------------------------------------------------------------------------

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Idle resident memory after start-up on an empty installation, and the time from start to listening with
// 50 000 open uses (the fastest of three starts), of the desktop program, the daemon and the baseline.
void daemonFootprint(const std::string& daemon) {
    long idle[3] = {0, 0, 0};
    double start[3] = {0, 0, 0};
    for (int which = 0; which < 3; ++which) {
        for (int run = 0; run < 4; ++run) {
            const int openRecords = run == 0 ? 0 : 50000;
            Installation folder(openRecords);
            std::vector<std::string> args{which == 0 ? program : daemon};
            if (which == 2) args = {self, "--baseline", std::to_string(folder.port), folder.folder.root().string()};
            const auto began = Clock::now();
            Process server(args, folder.folder.root().string());
            if (!server.waitUntilListening(folder.port)) continue;
            const double ms = millisSince(began);
            if (run == 0) {
                std::this_thread::sleep_for(2s);  // settled
                idle[which] = residentKiB(server.pid());
            } else if (start[which] == 0 || ms < start[which]) {
                start[which] = ms;
            }
        }
    }
    std::printf("| idle resident memory | 0 | tallykeepd %ld KiB | Tallykeep %ld KiB | %.2f | baseline %ld KiB | |\n",
                idle[1], idle[0], idle[0] > 0 ? double(idle[1]) / idle[0] : 0, idle[2]);
    std::printf("| start to listening | 50000 | tallykeepd %.0f ms | baseline %.0f ms | %.2f | Tallykeep %.0f ms | |\n",
                start[1], start[2], start[2] > 0 ? start[1] / start[2] : 0, start[0]);
    std::fflush(stdout);
}

// The 8-client heartbeat load on a database of about 1 GB, once without a backup and once while the daemon
// takes its first snapshot: the p99 of the requests answered during the backup against the p99 without.
void backupUnderLoad(const std::string& daemon) {
    constexpr int kOpen = 50000;
    constexpr int kClients = 8;
    Installation folder(kOpen);
    {
        testsupport::Sql sql(folder.folder.database());
        // 1 GB of filler in 1 MB rows, written once and copied for the second run.
        sql.exec(
            "CREATE TABLE FILLER(DATA BLOB); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
            "WHERE i + 1 < 1024) INSERT INTO FILLER SELECT randomblob(1048576) FROM n;");
    }
    const std::string backups = folder.folder.root().string() + "/backup";
    double p99[2] = {0, 0};
    double backupSeconds = 0;
    int answered[2] = {0, 0};
    for (int withBackup = 0; withBackup < 2; ++withBackup) {
        std::vector<std::string> args{daemon};
        if (withBackup) args = {daemon, "--backup-dir", backups, "--backup-every", "1000"};
        Process server(args, folder.folder.root().string());
        if (!server.waitUntilListening(folder.port)) {
            std::printf("| backup under load: daemon did not start |\n");
            return;
        }
        const auto began = Clock::now();
        Sample sample;
        if (withBackup) {
            // The load runs until the snapshot is in place; only the requests meanwhile count.
            std::atomic<bool> done{false};
            std::thread watcher([&] {
                while (!done && millisSince(began) < 600000) {
                    for (const auto& entry : std::filesystem::directory_iterator(
                             backups, std::filesystem::directory_options::skip_permission_denied)) {
                        if (entry.path().filename().string().rfind("license-", 0) == 0) done = true;
                    }
                    if (!done) std::this_thread::sleep_for(20ms);
                }
                done = true;
            });
            std::this_thread::sleep_for(50ms);
            while (!done) {
                Sample part = heartbeats(folder.port, kClients, kOpen, 500ms);
                sample.latencies.insert(sample.latencies.end(), part.latencies.begin(), part.latencies.end());
                sample.requests += part.requests;
                sample.failed += part.failed;
            }
            watcher.join();
            backupSeconds = millisSince(began) / 1000;
        } else {
            sample = heartbeats(folder.port, kClients, kOpen, 10s);
        }
        failures += sample.failed;
        p99[withBackup] = percentile99(sample.latencies);
        answered[withBackup] = sample.requests;
    }
    std::printf(
        "| heartbeats, 8 clients, 1 GB database: backup (%.1f s) | %d | p99 %.1f ms during (%d requests) | "
        "p99 %.1f ms without (%d) | +%.1f ms | | |\n",
        backupSeconds, kOpen, p99[1], answered[1], p99[0], answered[0], p99[1] - p99[0]);
    std::fflush(stdout);
}

// ---- The retention's move ------------------------------------------------------------------------------

// The 8-client heartbeat load on tallykeepd with 50 000 open uses and `ended` (a million) ended ones: while the
// retention moves them (200 days old, past the 100 retention days) into the history, against the same
// load on the same database with them only 10 days old, which stay. Both run with the retention purge
// every 2 s and the same watcher of the live table; the second runs as long as the move took. Three pairs.
void moveUnderLoad(const std::string& daemon, int ended) {
    constexpr int kOpen = 50000;
    constexpr int kClients = 8;
    constexpr int kPairs = 3;
    const std::vector<std::string> purgeEvery2s = {std::string(platform::TestSettings::kPurgePeriodVariable) + "=2000"};
    for (int pair = 0; pair < kPairs; ++pair) {
        double p99[2] = {0, 0}, slowest[2] = {0, 0}, rate[2] = {0, 0}, moveSeconds = 0;
        long moved = 0;
        for (int moving = 1; moving >= 0; --moving) {
            Installation folder(kOpen);
            {
                // One use a second back from the age, each ended after an hour.
                testsupport::Sql sql(folder.folder.database());
                const std::string age = "'-" + std::to_string(moving ? 200 : 10) + " days', '-' || i || ' seconds'";
                sql.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                         std::to_string(ended) +
                         ") INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) SELECT 'old' || "
                         "(i % 500), i, 'editor', 1, datetime('now', " +
                         age + ", '-1 hour'), datetime('now', " + age + "), datetime('now', " + age + ") FROM n;");
            }
            const std::filesystem::path history = folder.folder.root() / "License" / usagetable::kHistoryFileName;
            Process server({daemon}, folder.folder.root().string(), purgeEvery2s);
            if (!server.waitUntilListening(folder.port)) {
                std::printf("| move under load: daemon did not start |\n");
                return;
            }
            // The move has begun once the history is there; without one, the load starts after the same wait.
            const auto listening = Clock::now();
            while (Clock::now() - listening < (moving ? 60s : 2500ms) && !(moving && std::filesystem::exists(history)))
                std::this_thread::sleep_for(10ms);
            const auto began = Clock::now();
            std::atomic<bool> done{false};
            std::thread watcher([&] {
                testsupport::Sql sql(folder.folder.database());
                while (!done) {
                    const bool left = sql.value(
                                          "SELECT EXISTS (SELECT 1 FROM LICENSE WHERE END < "
                                          "datetime('now', '-100 days'))") == "1";
                    if (moving ? !left || millisSince(began) > 600000 : millisSince(began) > moveSeconds * 1000)
                        done = true;
                    else
                        std::this_thread::sleep_for(100ms);
                }
            });
            Sample sample;
            while (!done) {
                Sample part = heartbeats(folder.port, kClients, kOpen, 500ms);
                sample.latencies.insert(sample.latencies.end(), part.latencies.begin(), part.latencies.end());
                sample.requests += part.requests;
                sample.failed += part.failed;
                sample.seconds += part.seconds;
            }
            watcher.join();
            if (moving) {
                moveSeconds = millisSince(began) / 1000;
                moved = std::stol("0" + testsupport::Sql(history.string()).value("SELECT count(*) FROM LICENSE"));
            }
            failures += sample.failed;
            p99[moving] = percentile99(sample.latencies);
            slowest[moving] =
                sample.latencies.empty() ? 0 : *std::max_element(sample.latencies.begin(), sample.latencies.end());
            rate[moving] = sample.seconds > 0 ? sample.requests / sample.seconds : 0;
        }
        std::printf(
            "| heartbeats, 8 clients, move of %ld uses (%.1f s), pair %d | %d | %.0f | %.0f | %.2f | %.1f | %.1f | "
            "%.2f | %.1f | %.1f |\n",
            moved, moveSeconds, pair + 1, kOpen, rate[1], rate[0], rate[0] > 0 ? rate[1] / rate[0] : 0, p99[1], p99[0],
            p99[0] > 0 ? p99[1] / p99[0] : 0, slowest[1], slowest[0]);
        std::fflush(stdout);
    }
}

// The request cases and the heartbeats for the desktop program and the daemon in turn, each against the baseline.
void daemonRequests(const std::string& daemon) {
    const std::string desktop = program;
    for (const std::string& which : {desktop, daemon}) {
        program = which;
        std::printf("| **%s** | | | | | | |\n", which == daemon ? "tallykeepd" : "Tallykeep");
        compare(0, {kSeqConnect, kSeqIsconnect, kCycle});
        compare(50000, {kSeqConnect});
        compare(0, {kBurstCase, kSustain});
        heartbeatCase(50000, 8, false);
        heartbeatCase(50000, 8, true);
    }
    program = desktop;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--baseline") return runBaseline(std::atoi(argv[2]), argv[3]);
    if (argc == 3 && (std::string(argv[2]) == "--postgres" || std::string(argv[2]) == "--takeover"))
        return postgresbench::run(argc, argv);
    const bool heartbeatsOnly = argc == 3 && std::string(argv[2]) == "--heartbeats";
    const bool statusOnly = argc == 3 && std::string(argv[2]) == "--status";
    const bool connectsOnly = argc == 3 && std::string(argv[2]) == "--connects";
    const bool tlsOnly = argc == 3 && std::string(argv[2]) == "--tls-status";
    const bool writerOnly = argc == 3 && std::string(argv[2]) == "--writer";
    const bool daemonRows = argc >= 4 && std::string(argv[2]) == "--daemon";
    const bool withBackup = argc == 5 && std::string(argv[4]) == "--backup";
    const bool moveRows = (argc == 4 || argc == 5) && std::string(argv[2]) == "--move";
    if (argc != 2 && !heartbeatsOnly && !statusOnly && !connectsOnly && !tlsOnly && !writerOnly && !daemonRows &&
        !moveRows) {
        std::fprintf(
            stderr,
            "usage: %s <path of the Tallykeep program> [--heartbeats | --status | --tls-status | --connects | "
            "--writer | --daemon <path of tallykeepd> [--backup] | --move <path of tallykeepd> [N ended uses]]\n"
            "       %s <path of tallykeepd> --postgres | --takeover\n",
            argv[0], argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    self = std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    program = argv[1];

    if (moveRows) {
        std::printf(
            "| case | N open uses | req/s during | req/s without | ratio | p99 ms during | p99 ms without | "
            "p99 ratio | max ms during | max ms without |\n|---|---|---|---|---|---|---|---|---|---|\n");
        moveUnderLoad(argv[3], argc == 5 ? std::atoi(argv[4]) : 1'000'000);
        if (failures > 0) std::printf("\n%d requests got no or a wrong reply.\n", failures);
        return 0;
    }
    std::printf(
        "| case | N open records | Tallykeep req/s | baseline req/s | ratio | Tallykeep p99 ms | baseline p99 ms |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    if (daemonRows) {
        if (withBackup) {
            backupUnderLoad(argv[3]);
        } else {
            daemonFootprint(argv[3]);
            daemonRequests(argv[3]);
        }
        if (failures > 0) std::printf("\n%d requests got no or a wrong reply.\n", failures);
        return 0;
    }
    if (statusOnly) {
        usesTiming(50000);
        for (int clients : {8, 64}) scrapeCase(50000, clients);
        if (failures > 0) std::printf("\n%d requests got no or a wrong reply.\n", failures);
        return 0;
    }
    if (tlsOnly) {
        tlsScrapeCase(50000, 8);
        if (failures > 0) std::printf("\n%d requests got no or a wrong reply.\n", failures);
        return 0;
    }
    if (writerOnly) {  // the writer's waits: a foreign reader, and commits on slow storage
        readerCase(50000, 8);
        for (int clients : {1, 8, 64}) heartbeatCase(50000, clients, true);
        if (failures > 0) std::printf("\n%d requests got no or a wrong reply.\n", failures);
        return 0;
    }
    if (connectsOnly) {  // the sequential connects with nothing and with a large site open
        for (int openRecords : {0, 50000}) compare(openRecords, {kSeqConnect});
        return 0;
    }
    if (!heartbeatsOnly) {
        for (int openRecords : {0, 1000, 10000}) compare(openRecords, {kSeqConnect, kSeqIsconnect, kCycle});
        compare(50000, {kSeqConnect});
        compare(0, {kBurstCase, kSustain});
        exitUnderLoad(0);
        exitUnderLoad(2);
    }
    readerCase(50000, 8);
    for (bool slow : {false, true}) {
        for (int openRecords : {0, 10000, 50000}) {
            for (int clients : {1, 8, 64}) heartbeatCase(openRecords, clients, slow);
        }
    }
    if (failures > 0) std::printf("\n%d requests got no or a wrong reply.\n", failures);
    return 0;
}
