// Measures what one request costs end to end (socket, log line, database) and what a usage-view listing
// costs as the table grows. Prints a table; asserts nothing.
//   build/bench/request_bench [requests-per-client]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "server/Server.h"
#include "service/UsageService.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void benchRequests(int clients, int perClient) {
    testsupport::TempInstall install;
    UsageService host;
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
    License store;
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

}  // namespace

int main(int argc, char** argv) {
    int perClient = argc > 1 ? std::atoi(argv[1]) : 100;
    std::fprintf(stderr, "| case | operations | seconds each (listing) or total | per second |\n|---|---|---|---|\n");
    benchRequests(1, perClient);
    benchRequests(8, perClient);
    benchListing(1000);
    benchListing(10000);
    return 0;
}
