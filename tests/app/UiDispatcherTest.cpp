#include <QEventLoop>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/plumbing/UiDispatcher.h"

class UiDispatcherTest : public QObject {
    Q_OBJECT

private slots:
    void callFromAnotherThreadRunsOnUiThreadAndReturnsAfterIt() {
        UiDispatcher dispatcher;
        std::atomic<bool> ran{false};
        std::atomic<bool> finished{false};
        std::thread::id ranOn;
        bool result = false;
        bool ranBeforeReturn = false;
        std::thread caller([&] {
            result = dispatcher.call([&] {
                ranOn = std::this_thread::get_id();
                ran = true;
            });
            ranBeforeReturn = ran;
            finished = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(finished, 60000);
        caller.join();
        QVERIFY(result);
        QVERIFY(ranBeforeReturn);
        QCOMPARE(ranOn, std::this_thread::get_id());
    }

    void callOnUiThreadRunsDirectly() {
        UiDispatcher dispatcher;
        bool ran = false;
        QVERIFY(dispatcher.call([&] { ran = true; }));
        QVERIFY(ran);
    }

    void shutDownReleasesWaitingCallerAndDropsItsWork() {
        UiDispatcher dispatcher;
        std::atomic<bool> ran{false};
        std::atomic<bool> result{true};
        std::thread caller([&] { result = dispatcher.call([&] { ran = true; }); });
        // The UI thread handles no events meanwhile, so the call is waiting (or not yet made) at shutDown.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dispatcher.shutDown();
        caller.join();  // hangs here if a waiting caller is not released
        QCoreApplication::processEvents();
        QVERIFY(!result);
        QVERIFY(!ran);

        bool lateRan = false;
        QVERIFY(!dispatcher.call([&] { lateRan = true; }));
        std::thread lateCaller([&] { result = dispatcher.call([&] { lateRan = true; }); });
        lateCaller.join();
        QVERIFY(!result);
        QVERIFY(!lateRan);
    }

    // A modal box opened by one call must not hold up the calls of other threads.
    void callsRunInsideTheNestedLoopOfARunningCall() {
        UiDispatcher dispatcher;
        std::atomic<bool> secondRan{false};
        std::atomic<bool> firstReturned{false};
        bool secondResult = false;
        std::atomic<bool> secondReturned{false};
        bool secondRanInsideFirst = false;
        std::thread second;
        std::thread first([&] {
            dispatcher.call([&] {
                second = std::thread([&] {
                    secondResult = dispatcher.call([&] { secondRan = true; });
                    secondReturned = true;
                });
                QEventLoop nested;
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, &nested, [&] {
                    if (secondRan) nested.quit();
                });
                poll.start(10);
                QTimer::singleShot(10000, &nested, &QEventLoop::quit);
                nested.exec();
                secondRanInsideFirst = secondRan;
            });
            firstReturned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(firstReturned && secondReturned, 60000);
        first.join();
        second.join();
        QVERIFY(secondRanInsideFirst);
        QVERIFY(secondResult);
    }

    // Work that keeps queueing more, like a steady stream of notifications, still lets the event loop
    // take its turn: each pickup runs only what was queued before it began.
    void steadyStreamOfPostsLeavesTheEventLoopItsTurn() {
        UiDispatcher dispatcher;
        constexpr int kBound = 100000;
        int runs = 0;
        std::function<void()> again = [&] {
            if (++runs < kBound) dispatcher.post(again);
        };
        QVERIFY(dispatcher.post(again));
        bool timerFired = false;
        int runsAtTimer = 0;
        QTimer::singleShot(0, [&] {
            timerFired = true;
            runsAtTimer = runs;
        });
        QTRY_VERIFY_WITH_TIMEOUT(timerFired, 60000);
        QVERIFY2(runsAtTimer < kBound, qPrintable(QString::number(runsAtTimer)));
        dispatcher.shutDown();  // ends the stream
        QVERIFY(!dispatcher.post([] {}));
    }

    // post returns before its work runs, also from another thread; the work then runs on the UI thread.
    void postReturnsAtOnceAndRunsLater() {
        UiDispatcher dispatcher;
        std::atomic<bool> ran{false};
        std::thread::id ranOn;
        bool posted = false;
        std::thread poster([&] {
            posted = dispatcher.post([&] {
                ranOn = std::this_thread::get_id();
                ran = true;
            });
        });
        poster.join();  // the UI thread handles no event meanwhile: the work cannot have run
        QVERIFY(posted);
        QVERIFY(!ran);
        QTRY_VERIFY_WITH_TIMEOUT(ran, 60000);
        QCOMPARE(ranOn, std::this_thread::get_id());
    }
};

QTEST_MAIN(UiDispatcherTest)
#include "UiDispatcherTest.moc"
