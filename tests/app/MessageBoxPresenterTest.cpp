#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <thread>

#include "app/plumbing/MessageBoxPresenter.h"
#include "app/plumbing/UiDispatcher.h"

class MessageBoxPresenterTest : public QObject {
    Q_OBJECT

private slots:
    // A connection thread that posts a box goes on at once; the box comes up on the UI thread, and its
    // dismissal is reported only when the user closes it.
    void posterReturnsAtOnceAndReportsTheDismissal() {
        UiDispatcher dispatcher;
        const platform::MessageBoxPoster post = makeMessageBoxPoster(dispatcher);
        std::atomic<bool> dismissed{false};
        std::thread caller(
            [&] { post("Failed to open log file!", platform::MessageIcon::Error, [&] { dismissed = true; }); });
        caller.join();  // the UI thread has handled no event yet: a poster that waited would hang here

        QString shown;
        bool dismissedWhileUp = false;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box == nullptr || !box->isVisible()) continue;
                shown = box->text();
                dismissedWhileUp = dismissed;
                box->button(QMessageBox::Ok)->click();
            }
        });
        user.start();
        QTRY_VERIFY_WITH_TIMEOUT(dismissed, 60000);
        QCOMPARE(shown, QString("Failed to open log file!"));
        QVERIFY(!dismissedWhileUp);
    }

    // Once the program shuts down no box comes, and the caller is told at once that none is up.
    void posterAfterShutDownReportsTheDismissalAtOnce() {
        UiDispatcher dispatcher;
        dispatcher.shutDown();
        bool dismissed = false;
        makeMessageBoxPoster(dispatcher)("text", platform::MessageIcon::Error, [&] { dismissed = true; });
        QVERIFY(dismissed);
    }
};

QTEST_MAIN(MessageBoxPresenterTest)
#include "MessageBoxPresenterTest.moc"
