#include <QListWidget>
#include <QRegularExpression>
#include <QScrollBar>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "app/window/FormViewLog.h"
#include "app/plumbing/UiDispatcher.h"

class FormViewLogTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dispatcher_ = std::make_unique<UiDispatcher>();
        view_ = std::make_unique<FormViewLog>(*dispatcher_, nullptr);
        list_ = view_->findChild<QListWidget*>("logList");
        QVERIFY(list_);
        next_ = 0;
    }

    void cleanup() {
        view_.reset();
        dispatcher_.reset();
    }

    // Connection threads append their entry, send the notification and go on without waiting; the
    // drains that follow show every line, in arrival order, with its time.
    void requestsAppearInArrivalOrderWithTheirTime() {
        const QStringList requests{"connect pc01 draw 42", "isconnect pc01 42", "disconnect pc01 42\r\n"};
        // Control characters show as escapes: one request, one line.
        const QStringList shown{"connect pc01 draw 42", "isconnect pc01 42", "disconnect pc01 42\\r\\n"};
        std::thread connection([&] {
            for (const QString& request : requests) {
                view_->requestLogged(request.toStdString());
            }
        });
        connection.join();  // returns although the UI thread has not handled a single event yet
        QCOMPARE(list_->count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(list_->count(), 3, 60000);
        const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, ");
        for (int row = 0; row < 3; ++row) {
            const QString line = list_->item(row)->text();
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
            QCOMPARE(line.mid(21), shown[row]);
        }
    }

    // Many notifications while the UI thread works: every line in order, none lost, and the list cut back
    // to the last 1000 plus those of the latest drain.
    void manyRequestsKeepOrderAndTheCap() {
        constexpr int kLines = 1500;
        std::atomic<bool> done{false};
        std::thread connection([&] {
            for (int i = 0; i < kLines; ++i) {
                view_->requestLogged("#" + std::to_string(i));
            }
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        connection.join();
        QTRY_VERIFY_WITH_TIMEOUT(list_->count() > 0 && list_->item(list_->count() - 1)->text().endsWith(", #1499"),
                                 60000);
        const int count = list_->count();
        QVERIFY2(count >= FormViewLog::kLineCap && count <= kLines, qPrintable(QString::number(count)));
        const int first = kLines - count;
        for (int row = 0; row < count; ++row) {
            QVERIFY(list_->item(row)->text().endsWith(", #" + QString::number(first + row)));
        }
    }

    // Each row drains batches of entries one after another; entries are numbered from 0 in arrival order.
    void drainKeepsTheLastThousandLinesPlusTheNewOnes_data() {
        QTest::addColumn<QList<int>>("batches");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("first");
        QTest::newRow("1000 then 1 grows to 1001") << QList<int>{1000, 1} << 1001 << 0;
        QTest::newRow("1001 then 1 stays at 1001") << QList<int>{1000, 1, 1} << 1001 << 1;
        QTest::newRow("1500 then 1 cuts to 1001") << QList<int>{1500, 1} << 1001 << 500;
        QTest::newRow("1000 then nothing stays") << QList<int>{1000, 0} << 1000 << 0;
        QTest::newRow("1001 then nothing cuts to 1000") << QList<int>{1000, 1, 0} << 1000 << 1;
        QTest::newRow("empty then nothing") << QList<int>{0} << 0 << 0;
    }

    void drainKeepsTheLastThousandLinesPlusTheNewOnes() {
        QFETCH(QList<int>, batches);
        QFETCH(int, count);
        QFETCH(int, first);
        for (int batch : batches) {
            for (int i = 0; i < batch; ++i) view_->pendingLogList().append(LogModule("#" + std::to_string(next_++)));
            view_->drain();
        }
        QCOMPARE(list_->count(), count);
        if (count == 0) return;
        QVERIFY(list_->item(0)->text().endsWith(", #" + QString::number(first)));
        QVERIFY(list_->item(count - 1)->text().endsWith(", #" + QString::number(next_ - 1)));
    }

    void newLinesDoNotScrollTheList() {
        view_->resize(300, 120);
        view_->show();
        for (int i = 0; i < 200; ++i) view_->pendingLogList().append(LogModule("line"));
        view_->drain();
        QTRY_VERIFY(list_->verticalScrollBar()->maximum() > 0);  // the list lays its items out later
        QCOMPARE(list_->verticalScrollBar()->value(), 0);
        QCOMPARE(list_->geometry(), QRect(0, 0, 300, 120));
    }

private:
    std::unique_ptr<UiDispatcher> dispatcher_;
    std::unique_ptr<FormViewLog> view_;
    QListWidget* list_ = nullptr;
    int next_ = 0;
};

QTEST_MAIN(FormViewLogTest)
#include "FormViewLogTest.moc"
