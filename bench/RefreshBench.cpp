// What a usage-view refresh costs beside the bare SELECT of the open records it shows, at 10 000 and 50 000
// open records: a refresh that finds the same records, one that finds a record more each time, one that finds
// 160 more (a tenth of a second of sequential connects), and what each holds the store's state lock for,
// where the requests wait: the changes since the last refresh, beside a listing of every line. Measured in
// CPU time of the UI thread, so that other load on the machine does not count. Prints a Markdown table;
// asserts nothing.
//   build/bench/refresh_bench

#include <sqlite3.h>

#include <QApplication>
#include <QListWidget>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/FormViewUsage.h"
#include "service/ConsoleReports.h"
#include "store/License.h"

namespace {

constexpr int kRounds = 20;
constexpr int kConnectsBetween = 160;

// CPU time of this thread: what the work costs, whatever else the machine runs meanwhile.
double threadMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The listing's statement on a connection of its own, each row's four shown columns read as text.
void bareSelect(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM LICENSE WHERE END IS NULL;", -1, &statement, nullptr);
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 1; column <= 4; ++column)
            bytes += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (bytes == 0) std::fprintf(stderr, "no rows\n");
}

template <typename Work>
double averageMillis(Work work) {
    const double start = threadMillis();
    for (int i = 0; i < kRounds; ++i) work(i);
    return (threadMillis() - start) / kRounds;
}

void measure(int openRecords) {
    testsupport::TempInstall install;
    ConsoleReports reports;
    License store(install.database(), base::Clock::system(), reports);
    {
        testsupport::Sql sql(install.database());
        sql.exec("BEGIN");
        for (int i = 0; i < openRecords; ++i) {
            sql.exec("INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES) VALUES ('pc" + std::to_string(i % 50) + "', " +
                     std::to_string(i) + ", 'editor', 1)");
        }
        sql.exec("COMMIT");
    }
    store.loadOpenUses();  // the records came from outside the store
    UiDispatcher dispatcher;
    FormViewUsage view(dispatcher, nullptr);
    view.resize(400, 300);
    view.show();
    view.setStore(&store);
    view.refresh();

    std::uint32_t pid = 0;
    const auto connectMore = [&](int count) {
        for (int i = 0; i < count; ++i) store.connect("new", pid++, "editor");
    };
    // The refresh alone, not the registrations before it.
    const auto refreshAfter = [&](int connects) {
        double total = 0;
        for (int i = 0; i < kRounds; ++i) {
            connectMore(connects);
            const double start = threadMillis();
            view.refresh();
            total += (threadMillis() - start) / kRounds;
        }
        return total;
    };
    const double select = averageMillis([&](int) { bareSelect(install.database()); });
    const double listing = averageMillis([&](int) { store.listOpenUses(); });
    std::optional<std::uint64_t> version = store.openUseChangesSince(std::nullopt).version;
    double changes = 0;
    for (int i = 0; i < kRounds; ++i) {
        connectMore(kConnectsBetween);
        const double start = threadMillis();
        version = store.openUseChangesSince(version).version;
        changes += (threadMillis() - start) / kRounds;
    }
    view.refresh();
    const double same = averageMillis([&](int) { view.refresh(); });
    const double one = refreshAfter(1);
    const double many = refreshAfter(kConnectsBetween);
    std::printf("| %d open records | CPU ms each | × bare SELECT |\n|---|---|---|\n", openRecords);
    std::printf("| bare SELECT of the open records | %.1f | 1.00 |\n", select);
    std::printf("| under the state lock: every line (listOpenUses) | %.2f | %.2f |\n", listing, listing / select);
    std::printf("| under the state lock: the changes since the last refresh, %d records more | %.3f | %.3f |\n",
                kConnectsBetween, changes, changes / select);
    std::printf("| refresh, same records | %.2f | %.2f |\n", same, same / select);
    std::printf("| refresh, one record more each time | %.2f | %.2f |\n", one, one / select);
    std::printf("| refresh, %d records more each time | %.2f | %.2f |\n\n", kConnectsBetween, many, many / select);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    for (int openRecords : {10000, 50000}) measure(openRecords);
    return 0;
}
