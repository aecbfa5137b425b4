// Measures what one request costs end to end (socket, log line, database) and what a usage-view listing
// costs as the table grows. Prints a table; asserts nothing.
//   build/bench/request_bench [requests-per-client]
//   build/bench/request_bench --end-index   connects with and without the index on END

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "server/Server.h"
#include "service/ConsoleReports.h"
#include "service/UsageService.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void benchRequests(int clients, int perClient) {
    testsupport::TempInstall install;
    UsageService host(install.env());
    host.createServer(RequestEvents::none());
    int port = testsupport::freePort();
    host.listen(port);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([=] {
            for (int n = 0; n < perClient; ++n) {
                testsupport::Client client(port);
                client.send("connect pc" + std::to_string(c) + " editor " + std::to_string(n));
                client.drainUntilClosed();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double seconds = secondsSince(start);
    int total = clients * perClient;
    std::fprintf(stderr, "| connect, %2d clients | %6d | %8.3f | %9.1f |\n", clients, total, seconds, total / seconds);
}

void benchListing(int rows) {
    testsupport::TempInstall install;
    ConsoleReports reports;
    License store(install.database(), base::Clock::system(), reports);
    {
        testsupport::Sql sql(install.database());
        sql.exec("BEGIN");
        for (int i = 0; i < rows; ++i) {
            sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES) VALUES ('pc" + std::to_string(i % 50) + "', " +
                     std::to_string(i) + ", 'editor', 1)");
        }
        sql.exec("COMMIT");
    }
    store.loadOpenUses();  // the records came from outside the store
    constexpr int kRounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) store.listOpenUses();
    double seconds = secondsSince(start) / kRounds;
    std::fprintf(stderr, "| listOpenUses, %5d rows | %6d | %8.4f | %9.1f |\n", rows, kRounds, seconds, 1 / seconds);
}

// Sequential connects of one client (each inserts an open record, which the index on END holds too), with
// or without that index (which the statistics tool reads by); N earlier ended records of other clients in
// the table. Requests per second.
double connectRate(bool endIndex, int requests, int earlier) {
    testsupport::TempInstall install;
    UsageService host(install.env());
    host.createServer(RequestEvents::none());
    {
        testsupport::Sql sql(install.database());
        if (!endIndex) sql.exec("DROP INDEX LICENSE_END");
        sql.exec("BEGIN");
        for (int i = 0; i < earlier; ++i)
            sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, END) VALUES ('old" + std::to_string(i % 50) +
                     "', " + std::to_string(i) + ", 'editor', 1, datetime('now', '-" + std::to_string(i % 1000) +
                     " minutes'))");
        sql.exec("COMMIT");
    }
    const int port = testsupport::freePort();
    host.listen(port);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < requests; ++n) {
        testsupport::Client client(port);
        client.send("connect pc1 editor " + std::to_string(n));
        client.drainUntilClosed();
    }
    return requests / secondsSince(start);
}

// Five rounds each, alternating, so that the machine's load falls on both alike; the median round.
void benchEndIndex(int requests, int earlier) {
    std::vector<double> with, without;
    for (int round = 0; round < 5; ++round) {
        with.push_back(connectRate(true, requests, earlier));
        without.push_back(connectRate(false, requests, earlier));
    }
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    std::fprintf(stderr, "| seq connect, %6d ended records, index on END | %d | median of 5 | %9.1f |\n", earlier,
                 requests, with[2]);
    std::fprintf(stderr, "| seq connect, %6d ended records, without it | %d | median of 5 | %9.1f |\n", earlier,
                 requests, without[2]);
    std::fprintf(stderr, "| ratio with / without, %5d ended records | | | %.2f |\n", earlier, with[2] / without[2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--end-index") {
        std::fprintf(stderr, "| case | requests | | per second |\n|---|---|---|---|\n");
        benchEndIndex(60, 0);
        benchEndIndex(60, 100000);
        return 0;
    }
    int perClient = argc > 1 ? std::atoi(argv[1]) : 100;
    std::fprintf(stderr, "| case | operations | seconds each (listing) or total | per second |\n|---|---|---|---|\n");
    benchRequests(1, perClient);
    benchRequests(8, perClient);
    benchListing(1000);
    benchListing(10000);
    return 0;
}
