// Benchmark of tallykeep-stats on realistic usage databases.
//
//   stats_bench                      databases of 10 000, 100 000 and 1 000 000 sessions, every output
//   stats_bench N...                 the given sizes
//   stats_bench --generate N FILE    only write a database of N sessions to FILE
//
// A database has the sessions of the last 30 days: a few hundred clients, a dozen modules, uses of minutes to
// hours that start mostly in working hours, some still open. For each output the table shows the wall time
// and the peak resident memory of the tool.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS LICENSE(ID INTEGER PRIMARY KEY AUTOINCREMENT,CLIENT TEXT NOT NULL,PID INT NOT "
    "NULL,MODULE TEXT NOT NULL,NCORES INT NOT NULL,START DATETIME DEFAULT CURRENT_TIMESTAMP,END DATETIME,TIMESTAMP "
    "DATETIME DEFAULT CURRENT_TIMESTAMP );";
constexpr const char* kModules[] = {"cad",    "cam",      "render", "viewer", "sim",     "mesh",
                                    "report", "Draw-Pro", "import", "export", "Plotter", "analysis"};

std::string utcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

bool generate(long sessions, const std::string& path) {
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) "
                       "VALUES (?, ?, ?, 1, ?, ?, ?)",
                       -1, &insert, nullptr);

    std::mt19937_64 random(42);
    const long clients = std::clamp(sessions / 200, 20L, 2000L);
    const std::time_t now = std::time(nullptr);
    const std::time_t first = now - 29 * 86400;
    std::uniform_int_distribution<long> client(0, clients - 1), day(0, 29), pid(1000, 4000000);
    std::discrete_distribution<int> module({30, 20, 10, 25, 5, 5, 8, 12, 3, 3, 2, 4});
    std::normal_distribution<double> startHour(11.0, 3.0);
    std::uniform_real_distribution<double> logMinutes(std::log(2.0), std::log(8 * 60.0)), unit(0.0, 1.0);
    for (long i = 0; i < sessions; ++i) {
        const std::string name = "pc" + std::to_string(client(random) + 1);
        const double hour = std::clamp(startHour(random), 0.0, 23.99);
        std::time_t start = first - first % 86400 + day(random) * 86400 + static_cast<std::time_t>(hour * 3600);
        if (start > now) start -= 86400 * (1 + i % 28);  // later today: on some earlier day instead
        const auto length = static_cast<std::time_t>(std::exp(logMinutes(random)) * 60);
        const std::string startText = utcText(start), endText = utcText(start + length);
        const bool open = start + length > now || unit(random) < 0.002;
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, pid(random));
        sqlite3_bind_text(insert, 3, kModules[module(random)], -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, startText.c_str(), -1, SQLITE_TRANSIENT);
        if (open)
            sqlite3_bind_null(insert, 5);
        else
            sqlite3_bind_text(insert, 5, endText.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, (open ? utcText(std::min(now, start + length)) : endText).c_str(), -1,
                          SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

struct Measured {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;  // user and system: the figure that a busy machine does not inflate much
    long maxRssKb = 0;
};

Measured measure(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.maxRssKb = usage.ru_maxrss;
    m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate") return generate(std::atol(argv[2]), argv[3]) ? 0 : 1;
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    char pattern[] = "/tmp/tallykeep-stats-bench-XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    const std::string program = TALLYKEEP_STATS_PROGRAM;
    std::printf("%-10s %-8s %8s %8s %10s\n", "sessions", "output", "wall s", "cpu s", "peak MB");
    for (long n : sizes) {
        const std::string db = (folder / ("usage-" + std::to_string(n) + ".db")).string();
        const auto generateStart = std::chrono::steady_clock::now();
        if (!generate(n, db)) {
            std::fprintf(stderr, "cannot write %s\n", db.c_str());
            return 1;
        }
        std::fprintf(stderr, "generated %ld sessions in %.1f s (%.0f MB)\n", n,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - generateStart).count(),
                     static_cast<double>(std::filesystem::file_size(db)) / 1e6);
        const std::string csv = (folder / "csv").string(), html = (folder / "report.html").string();
        const std::vector<std::pair<const char*, std::vector<std::string>>> outputs = {
            {"table", {program, "--db", db}},
            {"json", {program, "--db", db, "--json"}},
            {"csv", {program, "--db", db, "--csv", csv}},
            {"html", {program, "--db", db, "--html", html}},
            {"all", {program, "--db", db, "--json", "--csv", csv, "--html", html}},
            {"now", {program, "--db", db, "--now"}},
        };
        for (const auto& [name, args] : outputs) {
            const Measured m = measure(args);
            std::printf("%-10ld %-8s %8.2f %8.2f %10.1f%s\n", n, name, m.seconds, m.cpuSeconds,
                        static_cast<double>(m.maxRssKb) / 1024.0, m.ok ? "" : "  FAILED");
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
