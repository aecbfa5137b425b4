// What a usage-view refresh costs beside the bare SELECT of the open records it shows, at 10 000 open
// records: a refresh that finds the same records, and one that finds a record more each time. Measured in
// CPU time of the UI thread, so that other load on the machine does not count. Prints a Markdown table;
// asserts nothing.
//   build/bench/refresh_bench

#include <sqlite3.h>

#include <QApplication>
#include <QListWidget>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "TestSupport.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/FormViewUsage.h"
#include "service/ConsoleReports.h"
#include "store/License.h"

namespace {

constexpr int kOpenRecords = 10000;
constexpr int kRounds = 20;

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

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testsupport::TempInstall install;
    ConsoleReports reports;
    License store(install.database(), base::Clock::system(), reports);
    {
        testsupport::Sql sql(install.database());
        sql.exec("BEGIN");
        for (int i = 0; i < kOpenRecords; ++i) {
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

    const double select = averageMillis([&](int) { bareSelect(install.database()); });
    const double listing = averageMillis([&](int) { store.listOpenUses(); });
    const double same = averageMillis([&](int) { view.refresh(); });
    double grown = 0;  // the refresh alone, not the registration before it
    for (int i = 0; i < kRounds; ++i) {
        store.connect("new", static_cast<std::uint32_t>(i), "editor");
        const double start = threadMillis();
        view.refresh();
        grown += (threadMillis() - start) / kRounds;
    }
    std::printf("| %d open records | CPU ms each | × bare SELECT |\n|---|---|---|\n", kOpenRecords);
    std::printf("| bare SELECT of the open records | %.1f | 1.00 |\n", select);
    std::printf("| listOpenUses alone | %.1f | %.2f |\n", listing, listing / select);
    std::printf("| refresh, same records | %.1f | %.2f |\n", same, same / select);
    std::printf("| refresh, one record more each time | %.1f | %.2f |\n", grown, grown / select);
    return 0;
}
