#include <QListWidget>
#include <QRegularExpression>
#include <QScrollBar>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "app/FormViewLog.h"
#include "app/UiDispatcher.h"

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

    // Each connection thread appends its entry and sends the notification; when the send returns, the
    // entry's line is shown.
    void requestsAppearInArrivalOrderWithTheirTime() {
        const QStringList requests{"connect pc01 draw 42", "isconnect pc01 42", "disconnect pc01 42\r\n"};
        // Control characters show as escapes: one request, one line.
        const QStringList shown{"connect pc01 draw 42", "isconnect pc01 42", "disconnect pc01 42\\r\\n"};
        for (const QString& request : requests) {
            std::atomic<bool> sent{false};
            std::size_t pendingAfterSend = 0;
            std::thread connection([&] {
                view_->pendingLogList().append(LogModule(request.toStdString()));
                view_->sendMessage(platform::kLogChanged, 0, 0);
                pendingAfterSend = view_->pendingLogList().takeAll().size();  // the drain took it already
                sent = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(sent, 10000);
            connection.join();
            QCOMPARE(pendingAfterSend, std::size_t{0});
            QCOMPARE(list_->count(), requests.indexOf(request) + 1);
        }
        const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, ");
        QCOMPARE(list_->count(), 3);
        for (int row = 0; row < 3; ++row) {
            const QString line = list_->item(row)->text();
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
            QCOMPARE(line.mid(21), shown[row]);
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
