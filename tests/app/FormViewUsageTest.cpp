/*
 * Qt tests of FormViewUsage on its own, with no parent. init finds the view's label, list and
 * Update button by object name. attachStore opens a License on a temporary installation's database
 * and hands it to the view through setStore. The tests cover the layout, the one-minute timer,
 * behaviour without a store, notifications from another thread, keeping the selection and scroll
 * position, reading past a foreign database lock, incremental list updates, and purging stale
 * records from the button or the timer.
 */
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/FormViewUsage.h"
#include "service/ConsoleReports.h"
#include "store/License.h"

namespace {

// Collects every row's text in display order, for comparison with whole expected lists.
QStringList lines(QListWidget* list) {
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) texts << list->item(row)->text();
    return texts;
}

}  // namespace

class FormViewUsageTest : public QObject {
    Q_OBJECT

private slots:
    // Every test gets a new installation and a view with no store attached, so each starts empty.
    void init() {
        installation_ =
            std::make_unique<testsupport::TempInstall>(testsupport::TempInstall::Setup{.optionsFile = true});
        QVERIFY(std::filesystem::is_directory(installation_->root() / "License"));
        dispatcher_ = std::make_unique<UiDispatcher>();
        view_ = std::make_unique<FormViewUsage>(*dispatcher_, nullptr);
        label_ = view_->findChild<QLabel*>("usageLabel");
        list_ = view_->findChild<QListWidget*>("usageList");
        update_ = view_->findChild<QPushButton*>("updateButton");
        QVERIFY(label_ && list_ && update_);
    }

    // The view goes before the store it points to, and the installation goes last.
    void cleanup() {
        view_.reset();
        store_.reset();
        dispatcher_.reset();
        installation_.reset();
    }

    void layoutFollowsTheViewSize() {
        view_->resize(400, 300);
        view_->show();
        // For a 400×300 view: label at y 10–34, list at y 34–256, button 60×24 at x 340 (400 − 60)
        // and y 266, leaving 10 pixels below it and 10 between list and button.
        QCOMPARE(label_->geometry(), QRect(0, 10, 400, 24));
        QCOMPARE(list_->geometry(), QRect(0, 34, 400, 222));
        QCOMPARE(update_->geometry(), QRect(340, 266, 60, 24));
        QCOMPARE(update_->text(), QString("Update"));
    }

    void timerRunsEveryMinute() {
        auto* timer = view_->findChild<QTimer*>("usageTimer");
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        // 60000 ms is one minute between ticks.
        QCOMPARE(timer->interval(), 60000);
    }

    void withoutStoreSaysNotConnectedAndKeepsTheList() {
        QCOMPARE(label_->text(), QString());
        // Clicking Update with no store must leave the empty label untouched.
        QTest::mouseClick(update_, Qt::LeftButton);  // nothing to purge or read: no change
        QCOMPARE(label_->text(), QString());

        attachStore();
        store_->connect("pc01", 1, "draw");
        view_->refresh();
        // Detaching the store makes the label say not connected, but the line already shown stays
        // in the list.
        view_->setStore(nullptr);
        view_->refresh();
        QCOMPARE(label_->text(), QString("License isn't connected."));
        QCOMPARE(lines(list_), QStringList{"pc01::draw::1::1"});
    }

    // The notification of a connection thread returns at once; the view refreshes on the UI thread soon after.
    void notificationShowsSortedLinesAndCountsClients() {
        attachStore();
        store_->connect("pc02", 1, "draw");
        store_->connect("pc01", 7, "edit");
        store_->connect("pc01", 8, "draw");
        std::atomic<bool> sent{false};
        std::thread connection([&] {
            view_->usesChanged();
            sent = true;
        });
        // join returns before the UI thread runs, so usesChanged must not wait for the refresh.
        connection.join();  // while the UI thread handles no event
        QVERIFY(sent);
        QTRY_COMPARE_WITH_TIMEOUT(lines(list_),
                                  (QStringList{"pc01::draw::8::1", "pc01::edit::7::1", "pc02::draw::1::1"}), 60000);
        QCOMPARE(label_->text(), QString("Connected users: 2"));
    }

    // A refresh that brings a new line keeps the user's selection and the scroll position.
    void refreshKeepsSelectionAndScrollPosition() {
        attachStore();
        // Even pids 10 to 88 give 40 lines, each with a two-digit pid.
        for (int pid = 10; pid < 90; pid += 2) store_->connect("pc01", pid, "draw");
        view_->resize(300, 200);
        view_->show();
        view_->refresh();
        QScrollBar* scroll = list_->verticalScrollBar();
        QTRY_VERIFY(scroll->maximum() > 10);
        list_->setCurrentRow(20);
        scroll->setValue(10);
        const QString chosen = list_->currentItem()->text();

        // pid 11 sorts between 10 and 12, at row 1, which moves the chosen row 20 down by one.
        store_->connect("pc01", 11, "draw");  // sorts in near the top, above the chosen line
        view_->refresh();
        QCOMPARE(list_->count(), 41);
        QCOMPARE(list_->currentItem()->text(), chosen);
        QCOMPARE(list_->selectedItems().size(), 1);
        QCOMPARE(list_->selectedItems().front()->text(), chosen);
        QCOMPARE(scroll->value(), 10);
    }

    // The view draws from the store's memory: another process's lock never empties or holds it up.
    void lockedDatabaseStillShowsEveryOpenUse() {
        attachStore();
        store_->connect("pc02", 2, "draw");
        store_->connect("pc01", 1, "edit");
        store_->connect("pc01", 3, "draw");
        testsupport::Sql blocker(installation_->database());
        QVERIFY(blocker.exec("BEGIN EXCLUSIVE;"));  // holds even against root, unlike file permissions
        // The refresh runs while the exclusive lock is held, and still shows all three lines.
        view_->refresh();
        blocker.exec("ROLLBACK;");
        QCOMPARE(lines(list_), (QStringList{"pc01::draw::3::1", "pc01::edit::1::1", "pc02::draw::2::1"}));
        QCOMPARE(label_->text(), QString("Connected users: 2"));
    }

    // Refreshes take in only what changed: a line that went and came again, more changes than the list takes
    // in one by one, more than the store keeps for the view, and a reload, each against the store's lines.
    void listFollowsEveryChange() {
        attachStore();
        const auto storeLines = [&] {
            std::vector<std::string> all = store_->listOpenUses();
            std::sort(all.begin(), all.end());
            QStringList texts;
            for (const std::string& line : all) texts << QString::fromStdString(line);
            return texts;
        };
        const auto shown = [&] {
            view_->refresh();
            return lines(list_);
        };
        // 40 lines before the first comparison.
        for (int pid = 1; pid <= 40; ++pid) store_->connect("pc01", pid, "draw");
        QCOMPARE(shown(), storeLines());

        list_->setCurrentRow(3);
        const QString chosen = list_->currentItem()->text();
        // Net count stays at 40: pid 5 leaves and returns, pid 30 leaves, and pc00 is added at the
        // top.
        store_->disconnect("pc01", 5);
        store_->connect("pc01", 5, "draw");  // the same line again
        store_->disconnect("pc01", 30);
        store_->connect("pc00", 1, "edit");
        QCOMPARE(shown(), storeLines());
        QCOMPARE(list_->count(), 40);
        QCOMPARE(list_->currentItem()->text(), chosen);

        // 300 more lines for pc02, making 340.
        for (int pid = 100; pid < 400; ++pid) store_->connect("pc02", pid, "draw");
        QCOMPARE(shown(), storeLines());
        // Adds ten more changes than OpenUses::kKeptLineChanges between two refreshes.
        for (int pid = 1000; pid < 1000 + static_cast<int>(OpenUses::kKeptLineChanges) + 10; ++pid)
            store_->connect("pc03", pid, "draw");
        QCOMPARE(shown(), storeLines());

        testsupport::Sql db(installation_->database());
        // Ends pc02's 300 records behind the store's back, so loadOpenUses has to pick up the
        // change.
        QVERIFY(db.exec("UPDATE LICENSE SET \"END\" = datetime('now') WHERE CLIENT = 'pc02';"));
        store_->loadOpenUses();  // records ended from outside the store
        store_->connect("pc04", 1, "draw");
        QCOMPARE(shown(), storeLines());
        // 340 − 300 = 40, plus kKeptLineChanges + 10 for pc03, plus 1 for pc04.
        QCOMPARE(list_->count(), 40 + static_cast<int>(OpenUses::kKeptLineChanges) + 10 + 1);
    }

    void purgeRemovesStaleRecords_data() {
        QTest::addColumn<QString>("trigger");
        QTest::newRow("Update button") << "button";
        QTest::newRow("timer tick") << "timer";
    }

    void purgeRemovesStaleRecords() {
        QFETCH(QString, trigger);
        attachStore();
        store_->connect("pc01", 1, "draw");
        store_->connect("pc02", 2, "draw");
        testsupport::Sql db(installation_->database());
        // Moves pc01's timestamp back 12 minutes, making it the stale record while pc02 stays
        // current.
        QVERIFY(db.exec("UPDATE LICENSE SET TIMESTAMP = datetime('now', '-12 minutes') WHERE CLIENT = 'pc01';"));
        store_->loadOpenUses();  // the change came from outside the store

        view_->usesChanged();  // a notification alone purges nothing
        QCOMPARE(lines(list_), (QStringList{"pc01::draw::1::1", "pc02::draw::2::1"}));

        if (trigger == "button") {
            QTest::mouseClick(update_, Qt::LeftButton);
        } else {
            // Emits timeout directly, without waiting a minute for the timer.
            QVERIFY(QMetaObject::invokeMethod(view_->findChild<QTimer*>("usageTimer"), "timeout"));
        }
        // Only pc02 is left, so the user count drops to 1.
        QCOMPARE(lines(list_), QStringList{"pc02::draw::2::1"});
        QCOMPARE(label_->text(), QString("Connected users: 1"));
    }

private:
    // The view keeps only a pointer to the store, which is why cleanup resets the view first.
    void attachStore() {
        store_ = std::make_unique<License>(installation_->database(), base::Clock::system(), reports_);
        view_->setStore(store_.get());
    }

    std::unique_ptr<testsupport::TempInstall> installation_;
    std::unique_ptr<UiDispatcher> dispatcher_;
    // reports_ is declared before store_, so it outlives the License that was given it.
    ConsoleReports reports_;
    std::unique_ptr<License> store_;
    std::unique_ptr<FormViewUsage> view_;
    QLabel* label_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* update_ = nullptr;
};

QTEST_MAIN(FormViewUsageTest)
#include "FormViewUsageTest.moc"
