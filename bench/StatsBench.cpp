// Benchmark of tallykeep-stats on realistic usage databases.
//
//   stats_bench                      databases of 10 000, 100 000 and 1 000 000 sessions, every output
//   stats_bench N...                 the given sizes
//   stats_bench --generate N FILE [DAYS [CLIENTS]]   only write a database of N sessions over the last DAYS
//                                    (30) days, of CLIENTS clients (by default a few hundred to 2000)
//   stats_bench --goals [N] [CASE...] the scale goals, N sessions (default 10 000 000): every output against a
//                                    bare SELECT of the same columns (select); a 30-day report on a year of N
//                                    sessions against a database of only those 30 days (year); 3 sites of N/10
//                                    sessions against one (sites); every output with 1 000 groups of 10 000
//                                    clients against every output without them (groups); a 52-week report on
//                                    a year of N sessions split as the retention leaves it, the last 100 days
//                                    live and the rest in the history beside them, against the same year in
//                                    one file, each output on its own (history); a 52-week report on ten years
//                                    of N sessions, the last 100 days live and the rest in the history, against
//                                    the same report on a database of only that year's sessions (decade). All
//                                    cases unless some are named. Each case and its baseline run in turns,
//                                    three times each; the fastest run counts.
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
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/UsageTable.h"
#include "platform/LocalTime.h"

namespace {

using usagetable::kCreateTable;
constexpr const char* kModules[] = {"cad",    "cam",      "render", "viewer", "sim",     "mesh",
                                    "report", "Draw-Pro", "import", "export", "Plotter", "analysis"};

using platform::utcText;

// The server's indexes, as it creates them at start-up.
constexpr const char* kServerIndexes = usagetable::kCreateIndexes;

// Writes `sessions` sessions spread over the last `days` days (seeded by `seed`), with the server's indexes;
// `clients` distinct clients, or a few hundred to 2000 by the number of sessions.
bool generate(long sessions, const std::string& path, int days = 30, unsigned seed = 42, long clientCount = 0) {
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

    std::mt19937_64 random(seed);
    const long clients =
        clientCount > 0 ? clientCount : std::clamp(sessions / 200 / std::max(1, days / 30), 20L, 2000L);
    const std::time_t now = std::time(nullptr);
    const std::time_t first = now - (days - 1) * 86400L;
    std::uniform_int_distribution<long> client(0, clients - 1), day(0, days - 1), pid(1000, 4000000);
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
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, kServerIndexes, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// "YYYY-MM-DD HH:MM:SS" of a UTC instant, without the C library's locked time conversion: the generator of
// a hundred million sessions writes three times a session.
void formatUtc(std::time_t instant, char (&text)[20]) {
    const std::int64_t days = instant >= 0 ? instant / 86400 : (instant - 86399) / 86400;
    const std::int64_t secondOfDay = instant - days * 86400;
    // Days to a civil date (proleptic Gregorian).
    const std::int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    auto put = [&](int at, std::int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, secondOfDay / 3600, 2);
    put(14, secondOfDay / 60 % 60, 2);
    put(17, secondOfDay % 60, 2);
    text[4] = text[7] = '-';
    text[10] = ' ';
    text[13] = text[16] = ':';
    text[19] = '\0';
}

// One database file that an ordered generation writes: the sessions `wants` takes, with their IDs.
struct Sink {
    std::string path;
    std::function<bool(bool open, std::time_t last)> wants;  // last: END, or the last confirmation when open
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    long rows = 0;
};

// Writes `sessions` sessions over the last `days` days as the server adds them: day by day, in the order of
// their start, so that the IDs follow time and a period's rows are a run of IDs. Each session goes with its
// ID into every sink that wants it; the sinks get the server's indexes after the rows (built once, not row by
// row), and the rows go in by a million to a transaction with the journal off.
bool generateOrdered(long sessions, int days, unsigned seed, std::vector<Sink>& sinks) {
    constexpr long kChunk = 1'000'000;
    bool ok = true;
    for (Sink& sink : sinks) {
        std::filesystem::remove(sink.path);
        ok = ok && sqlite3_open(sink.path.c_str(), &sink.db) == SQLITE_OK &&
             sqlite3_exec(sink.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr) ==
                 SQLITE_OK &&
             sqlite3_exec(sink.db, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_exec(sink.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(sink.db,
                                "INSERT INTO LICENSE (ID, CLIENT, PID, MODULE, NCORES, START, END, TIMESTAMP) "
                                "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
                                -1, &sink.insert, nullptr) == SQLITE_OK;
    }
    std::mt19937_64 random(seed);
    const long clients = std::clamp(sessions / 200 / std::max(1, days / 30), 20L, 2000L);
    std::vector<std::string> names;
    for (long c = 0; c < clients; ++c) names.push_back("pc" + std::to_string(c + 1));
    const std::time_t now = std::time(nullptr);
    const std::time_t firstDay = (now - (days - 1) * 86400L) / 86400 * 86400;
    std::uniform_int_distribution<long> client(0, clients - 1), pid(1000, 4000000);
    std::discrete_distribution<int> module({30, 20, 10, 25, 5, 5, 8, 12, 3, 3, 2, 4});
    std::normal_distribution<double> startHour(11.0, 3.0);
    std::uniform_real_distribution<double> logMinutes(std::log(2.0), std::log(8 * 60.0)), unit(0.0, 1.0);
    struct Row {
        std::time_t start, length;
        long client, pid;
        int module;
    };
    std::vector<Row> day;
    long id = 0;
    char startText[20], endText[20], lastText[20];
    for (int d = 0; d < days && ok; ++d) {
        // An even share of the sessions each day, the remainder on the first days.
        const long count = sessions / days + (d < sessions % days ? 1 : 0);
        day.clear();
        for (long i = 0; i < count; ++i) {
            const double hour = std::clamp(startHour(random), 0.0, 23.99);
            std::time_t start = firstDay + d * 86400L + static_cast<std::time_t>(hour * 3600);
            if (start > now) start -= 86400;  // later today: the day before instead
            day.push_back({start, static_cast<std::time_t>(std::exp(logMinutes(random)) * 60), client(random),
                           pid(random), module(random)});
        }
        std::sort(day.begin(), day.end(), [](const Row& a, const Row& b) { return a.start < b.start; });
        for (const Row& row : day) {
            ++id;
            // Open: still running, or (rarely) a process that still confirms in the last 100 days.
            const bool open = row.start + row.length > now || (row.start > now - 100 * 86400L && unit(random) < 0.002);
            const std::time_t last = open ? std::min(now, row.start + row.length) : row.start + row.length;
            formatUtc(row.start, startText);
            formatUtc(row.start + row.length, endText);
            formatUtc(last, lastText);
            for (Sink& sink : sinks) {
                if (!sink.wants(open, last)) continue;
                sqlite3_stmt* insert = sink.insert;
                sqlite3_bind_int64(insert, 1, id);
                sqlite3_bind_text(insert, 2, names[static_cast<std::size_t>(row.client)].c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(insert, 3, row.pid);
                sqlite3_bind_text(insert, 4, kModules[row.module], -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 5, startText, 19, SQLITE_STATIC);
                if (open)
                    sqlite3_bind_null(insert, 6);
                else
                    sqlite3_bind_text(insert, 6, endText, 19, SQLITE_STATIC);
                sqlite3_bind_text(insert, 7, lastText, 19, SQLITE_STATIC);
                ok = ok && sqlite3_step(insert) == SQLITE_DONE;
                sqlite3_reset(insert);
                if (++sink.rows % kChunk == 0)
                    ok = ok && sqlite3_exec(sink.db, "COMMIT; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
            }
        }
    }
    for (Sink& sink : sinks) {
        sqlite3_finalize(sink.insert);
        ok = ok && sink.db && sqlite3_exec(sink.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_exec(sink.db, kServerIndexes, nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(sink.db);
        sink.db = nullptr;
        sink.insert = nullptr;
    }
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

double cpuSecondsOfSelf() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A bare SELECT of the columns the tool reads, every value fetched as the tool fetches it, on a connection
// without SQLite's mutex as the tool's are (one thread each): a mutex would make the baseline some 15 % slower.
Measured bareSelect(const std::string& path) {
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSecondsOfSelf();
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT ID, CLIENT, PID, MODULE, START, END, TIMESTAMP FROM LICENSE", -1, &select,
                           nullptr) == SQLITE_OK) {
        std::size_t bytes = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_int64(select, 0) & 1);
            for (int column : {1, 3, 4, 5, 6}) {
                sqlite3_column_text(select, column);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, column));
            }
            bytes += static_cast<std::size_t>(sqlite3_column_int64(select, 2) & 1);
        }
        m.ok = bytes > 0;
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpuSeconds = cpuSecondsOfSelf() - cpuStart;
    return m;
}

// The rows of `from` that can reach into the last `days` days, into a new database `to`.
bool extractLastDays(const std::string& from, const std::string& to, int days) {
    std::filesystem::remove(to);
    sqlite3* db = nullptr;
    if (sqlite3_open(to.c_str(), &db) != SQLITE_OK) return false;
    const std::string since = utcText(std::time(nullptr) - days * 86400L);
    const std::string sql = std::string(kCreateTable) + "ATTACH DATABASE '" + from +
                            "' AS year; INSERT INTO LICENSE SELECT * FROM year.LICENSE WHERE coalesce(END, TIMESTAMP) "
                            ">= '" +
                            since + "'; " + kServerIndexes;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

long countRows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM LICENSE", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
        rows = static_cast<long>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

void printRow(const char* what, const Measured& m, double ratio, const char* ratioName, long sessions) {
    std::printf("| %-44s | %7.2f | %7.2f | %8.1f | %6.1f | %5.2f %s |%s\n", what, m.seconds, m.cpuSeconds,
                static_cast<double>(m.maxRssKb) / 1024.0,
                sessions > 0 ? static_cast<double>(m.maxRssKb) * 1024.0 / static_cast<double>(sessions) : 0.0, ratio,
                ratioName, m.ok ? "" : " FAILED");
    std::fflush(stdout);
}

bool generated(long n, const std::string& db, int days, unsigned seed = 42, long clients = 0) {
    const auto start = std::chrono::steady_clock::now();
    if (!generate(n, db, days, seed, clients)) {
        std::fprintf(stderr, "cannot write %s\n", db.c_str());
        return false;
    }
    sync();  // the databases are on disk before anything is measured: no writing out beside the runs
    std::fprintf(stderr, "generated %ld sessions over %d days in %.1f s (%.0f MB)\n", n, days,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 static_cast<double>(std::filesystem::file_size(db)) / 1e6);
    return true;
}

// "each run: 1.02, 0.98, 1.05" under a row.
void printRuns(const std::vector<double>& ratios) {
    std::printf("|   each run, in turns |");
    for (std::size_t i = 0; i < ratios.size(); ++i) std::printf("%s %.2f", i ? "," : "", ratios[i]);
    std::printf(" | | | | |\n");
    std::fflush(stdout);
}

bool generatedOrdered(long n, int days, unsigned seed, std::vector<Sink>& sinks) {
    const auto start = std::chrono::steady_clock::now();
    if (!generateOrdered(n, days, seed, sinks)) {
        std::fprintf(stderr, "cannot write %s\n", sinks.front().path.c_str());
        return false;
    }
    sync();
    std::fprintf(stderr, "generated %ld sessions over %d days in %.1f s:", n, days,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const Sink& sink : sinks)
        std::fprintf(stderr, " %s %ld rows %.0f MB;", sink.path.c_str(), sink.rows,
                     static_cast<double>(std::filesystem::file_size(sink.path)) / 1e6);
    std::fprintf(stderr, "\n");
    return true;
}

// A case and the case it is measured against, run in turns, three times each; each keeps its fastest run.
// One run is at the mercy of whatever else the machine does (a build beside it, the kernel still writing out
// a database just generated); taking turns puts both cases under the same conditions.
// With `ratios`, each run's ratio of the case to its baseline is added to it.
template <typename Baseline, typename Case>
std::pair<Measured, Measured> fastestInTurns(Baseline baseline, Case measured, std::vector<double>* ratios = nullptr) {
    constexpr int kRuns = 3;
    Measured best[2];
    for (int run = 0; run < kRuns; ++run) {
        double seconds[2] = {0, 0};
        for (int which = 0; which < 2; ++which) {
            const Measured m = which == 0 ? baseline() : measured();
            seconds[which] = m.seconds;
            // A failed run fails the case for good.
            Measured& kept = best[which];
            if (run == 0 || (kept.ok && (!m.ok || m.seconds < kept.seconds))) kept = m;
        }
        if (ratios) ratios->push_back(seconds[0] > 0 ? seconds[1] / seconds[0] : 0);
    }
    return {best[0], best[1]};
}

// A groups file of `groups` groups over the clients pc1..pcN as the generator names them: group g takes
// "pc<g+1>?" (ten clients from pc10 on), half of them as a glob, half as the ten names; pc1..pc9 are in no
// group, and a last pattern of a character class takes nothing new.
bool writeGroups(const std::string& path, long groups) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    std::fprintf(file, "{\"groups\": {\n");
    for (long g = 0; g < groups; ++g) {
        const std::string stem = "pc" + std::to_string(g + 1);
        std::fprintf(file, "%s\"department %04ld\": [", g ? ",\n" : "", g);
        if (g % 2 == 0) {
            std::fprintf(file, "\"%s?\"", stem.c_str());
        } else {
            for (int i = 0; i < 10; ++i) std::fprintf(file, "%s\"%s%d\"", i ? ", " : "", stem.c_str(), i);
        }
        if (g + 1 == groups) std::fprintf(file, ", \"[x-z]*\"");
        std::fprintf(file, "]");
    }
    std::fprintf(file, "\n}}\n");
    return std::fclose(file) == 0;
}

int goals(long n, const std::filesystem::path& folder, const std::vector<std::string>& cases) {
    auto wanted = [&](const char* name) {
        return cases.empty() || std::find(cases.begin(), cases.end(), name) != cases.end();
    };
    const std::string program = TALLYKEEP_STATS_PROGRAM;
    const std::string csv = (folder / "csv").string(), html = (folder / "report.html").string();
    auto all = [&](std::vector<std::string> dbs) {
        std::vector<std::string> args = {program};
        for (const auto& db : dbs) args.insert(args.end(), {"--db", db});
        args.insert(args.end(), {"--json", "--csv", csv, "--html", html});
        return args;
    };
    std::printf("| case | wall s | CPU s | peak MB | bytes a session | against |\n|---|---:|---:|---:|---:|---|\n");

    // Every output against the bare SELECT, both on one database of the last 30 days.
    const std::string month = (folder / "month.db").string();
    if (wanted("select")) {
        if (!generated(n, month, 30)) return 1;
        const auto [select, every] =
            fastestInTurns([&] { return bareSelect(month); }, [&] { return measure(all({month})); });
        printRow(("bare SELECT, " + std::to_string(n) + " sessions").c_str(), select, 1.0, "", 0);
        printRow(("every output, " + std::to_string(n) + " sessions").c_str(), every, every.seconds / select.seconds,
                 "x SELECT", n);
        std::filesystem::remove(month);
    }

    // Every output with the groups beside every output without them, on 10 000 clients.
    if (wanted("groups")) {
        const std::string clients = (folder / "clients.db").string(), groups = (folder / "groups.json").string();
        if (!generated(n, clients, 30, 11, 10'000) || !writeGroups(groups, 1'000)) return 1;
        auto withGroups = all({clients});
        withGroups.insert(withGroups.end(), {"--groups", groups});
        const auto [without, with] =
            fastestInTurns([&] { return measure(all({clients})); }, [&] { return measure(withGroups); });
        printRow(("every output, " + std::to_string(n) + " sessions, 10 000 clients").c_str(), without, 1.0, "", n);
        printRow(("with 1 000 groups, " + std::to_string(n)).c_str(), with, with.seconds / without.seconds,
                 "x without groups", n);
        std::filesystem::remove(clients);
    }
    // Every output of a 52-week report on a year split between the live database and its history, against
    // the same year in one file.
    if (wanted("history")) {
        std::filesystem::create_directories(folder / "one");
        std::filesystem::create_directories(folder / "split");
        const std::string one = (folder / "one" / "license.db").string();
        const std::string live = (folder / "split" / "license.db").string();
        const std::string history = (folder / "split" / usagetable::kHistoryFileName).string();
        const std::time_t moved = std::time(nullptr) - 100 * 86400L;  // the retention's 100 days
        std::vector<Sink> sinks{{one, [](bool, std::time_t) { return true; }},
                                {live, [&](bool open, std::time_t last) { return open || last >= moved; }},
                                {history, [&](bool open, std::time_t last) { return !open && last < moved; }}};
        if (!generatedOrdered(n, 365, 5, sinks)) return 1;
        const std::vector<std::pair<const char*, std::vector<std::string>>> outputs = {
            {"table", {}},
            {"--json", {"--json"}},
            {"--csv", {"--csv", csv}},
            {"--html", {"--html", html}},
            {"every output", {"--json", "--csv", csv, "--html", html}}};
        for (const auto& [name, flags] : outputs) {
            auto weeks = [&](const std::string& db) {
                std::vector<std::string> args = {program, "--db", db, "--weeks", "52"};
                args.insert(args.end(), flags.begin(), flags.end());
                return args;
            };
            std::vector<double> ratios;
            const auto [whole, both] =
                fastestInTurns([&] { return measure(weeks(one)); }, [&] { return measure(weeks(live)); }, &ratios);
            printRow(("52 weeks, " + std::string(name) + ", one file of " + std::to_string(n)).c_str(), whole, 1.0, "",
                     n);
            printRow(("52 weeks, " + std::string(name) + ", " + std::to_string(sinks[1].rows) + " live + " +
                      std::to_string(sinks[2].rows) + " history")
                         .c_str(),
                     both, both.seconds / whole.seconds, "x one file", n);
            printRuns(ratios);
        }
        std::filesystem::remove_all(folder / "one");
        std::filesystem::remove_all(folder / "split");
    }

    // A 52-week report on ten years, the last 100 days live and the rest in the history beside them, against
    // the same report on a database of that year's sessions alone: the history's index on END keeps the
    // reader to that year.
    if (wanted("decade")) {
        std::filesystem::create_directories(folder / "decade");
        std::filesystem::create_directories(folder / "lastyear");
        const std::string live = (folder / "decade" / "license.db").string();
        const std::string history = (folder / "decade" / usagetable::kHistoryFileName).string();
        const std::string lastYear = (folder / "lastyear" / "license.db").string();
        const std::time_t now = std::time(nullptr), moved = now - 100 * 86400L, yearAgo = now - 366 * 86400L;
        std::vector<Sink> sinks{{live, [&](bool open, std::time_t last) { return open || last >= moved; }},
                                {history, [&](bool open, std::time_t last) { return !open && last < moved; }},
                                {lastYear, [&](bool, std::time_t last) { return last >= yearAgo; }}};
        if (!generatedOrdered(n, 3650, 9, sinks)) return 1;
        auto weeks = [&](const std::string& db) {
            auto args = all({db});
            args.insert(args.end(), {"--weeks", "52"});
            return args;
        };
        std::vector<double> ratios;
        const auto [year, decade] =
            fastestInTurns([&] { return measure(weeks(lastYear)); }, [&] { return measure(weeks(live)); }, &ratios);
        printRow(("52 weeks, a database of that year, " + std::to_string(sinks[2].rows)).c_str(), year, 1.0, "",
                 sinks[2].rows);
        printRow(("52 weeks, ten years: " + std::to_string(sinks[0].rows) + " live + " + std::to_string(sinks[1].rows) +
                  " history")
                     .c_str(),
                 decade, decade.seconds / year.seconds, "x that year alone", sinks[2].rows);
        printRuns(ratios);
        std::filesystem::remove_all(folder / "decade");
        std::filesystem::remove_all(folder / "lastyear");
    }
    if (!wanted("year") && !wanted("sites")) return 0;

    // A 30-day report on a year, against one on a database of only those 30 days.
    const std::string year = (folder / "year.db").string(), last30 = (folder / "last30.db").string();
    if (wanted("year")) {
        if (!generated(n, year, 365, 7) || !extractLastDays(year, last30, 31)) return 1;
        sync();
        const long kept = countRows(last30);
        const auto [small, large] =
            fastestInTurns([&] { return measure(all({last30})); }, [&] { return measure(all({year})); });
        printRow(("30 days, database of those " + std::to_string(kept) + " sessions").c_str(), small, 1.0, "", kept);
        printRow(("30 days, database of a year, " + std::to_string(n)).c_str(), large, large.seconds / small.seconds,
                 "x 30-day database", kept);
        std::filesystem::remove(year);
        std::filesystem::remove(last30);
    }
    if (!wanted("sites")) return 0;

    // Three sites against one.
    const long perSite = n / 10;
    std::vector<std::string> sites;
    for (unsigned i = 0; i < 3; ++i) {
        sites.push_back((folder / ("site" + std::to_string(i) + ".db")).string());
        if (!generated(perSite, sites.back(), 30, 100 + i)) return 1;
    }
    const auto [one, three] =
        fastestInTurns([&] { return measure(all({sites[0]})); }, [&] { return measure(all(sites)); });
    printRow(("1 site, " + std::to_string(perSite) + " sessions").c_str(), one, 1.0, "", perSite);
    printRow(("3 sites, " + std::to_string(perSite) + " sessions each").c_str(), three, three.seconds / one.seconds,
             "x 1 site", 3 * perSite);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && argc <= 6 && std::string(argv[1]) == "--generate")
        return generate(std::atol(argv[2]), argv[3], argc >= 5 ? std::atoi(argv[4]) : 30, 42,
                        argc == 6 ? std::atol(argv[5]) : 0)
                   ? 0
                   : 1;
    if (argc >= 2 && std::string(argv[1]) == "--goals") {
        char pattern[] = "/tmp/tallykeep-stats-bench-XXXXXX";
        const std::filesystem::path folder = mkdtemp(pattern);
        const long n = argc >= 3 && std::atol(argv[2]) > 0 ? std::atol(argv[2]) : 10'000'000;
        std::vector<std::string> cases;
        for (int i = argc >= 3 && std::atol(argv[2]) > 0 ? 3 : 2; i < argc; ++i) cases.push_back(argv[i]);
        const int rc = goals(n, folder, cases);
        std::filesystem::remove_all(folder);
        return rc;
    }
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
