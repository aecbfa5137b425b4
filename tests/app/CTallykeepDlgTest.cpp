/*
 * Qt tests of the main window CTallykeepDlg. init gives each test a fresh temporary installation
 * with an options file and a 42-day retention, plus a UiDispatcher. openWindow then builds a
 * UsageService on the installation's environment and a window on the dispatcher and that service,
 * calls startShown, and waits until the window is exposed. The tests check the tabs and their
 * geometry, the menus and tray menu, closing, the About box, start-up with the port already taken,
 * and that the server answers requests while the UI thread is held busy. cleanup tears down in
 * reverse: window, service, dispatcher, installation.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/CAboutDlg.h"
#include "app/window/CTallykeepDlg.h"
#include "platform/MessageBox.h"
#include "server/Server.h"
#include "service/ConsoleReports.h"
#include "store/License.h"

namespace {

using namespace std::chrono_literals;

// Separators come out as "-", so an expected menu can be written as a plain string list.
QStringList actionTexts(const QWidget* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions()) texts << (action->isSeparator() ? QString("-") : action->text());
    return texts;
}

}  // namespace

class CTallykeepDlgTest : public QObject {
    Q_OBJECT

private slots:
    // The 42 days set here are the retention that startsOnTheUsageTabWithTheServerSetUp expects
    // from the window's store.
    void init() {
        installation_ = std::make_unique<testsupport::TempInstall>(
            testsupport::TempInstall::Setup{.optionsFile = true, .retentionDays = 42});
        QVERIFY(std::filesystem::is_directory(installation_->root() / "License"));
        dispatcher_ = std::make_unique<UiDispatcher>();
    }

    // Each owner goes after everything that points into it: the window uses the service and the
    // dispatcher, and the service uses the installation.
    void cleanup() {
        window_.reset();
        service_.reset();  // before the installation it was given
        dispatcher_.reset();
        installation_.reset();
    }

    void startsOnTheUsageTabWithTheServerSetUp() {
        openWindow();
        QCOMPARE(window_->windowTitle(), QString("Morlun Tallykeep"));
        TabControl& tabs = window_->tabControl();
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(tabs.itemText(0), QString("License Usage"));
        QCOMPARE(tabs.itemText(1), QString("Log"));
        QCOMPARE(tabs.currentIndex(), 0);
        QVERIFY(window_->usageView().isVisible());
        QVERIFY(!window_->logView().isVisible());

        Server* server = window_->server();
        QVERIFY(server != nullptr);
        QVERIFY(server->listening());
        QCOMPARE(window_->store()->retentionDays(), 42);
        QVERIFY(window_->store()->purgeStarted());
        QCOMPARE(window_->usageView().store(), window_->store());
        QCOMPARE(window_->usageView().findChild<QLabel*>("usageLabel")->text(), QString("Connected users: 0"));
        // The server's events reach the views.
        QVERIFY(window_->store()->connect("pc01", 1, "editor"));
        // The events are fed straight to requestEvents, without the network, to show that they
        // reach the log and usage views.
        window_->requestEvents().requestLogged("connect pc01 editor 1");
        window_->requestEvents().usesChanged();
        QCOMPARE(window_->usageView().findChild<QLabel*>("usageLabel")->text(), QString("Connected users: 1"));
        QCOMPARE(window_->logView().findChild<QListWidget*>()->count(), 1);
    }

    void tabSwitchShowsTheChosenViewInTheViewRectangle() {
        openWindow();
        resizeTabControlTo(QSize(600, 400));
        QCOMPARE(window_->tabControl().size(), QSize(600, 400));
        // Inside a 600×400 tab control the view keeps a 5-pixel margin on the left, right and
        // bottom and 27 pixels at the top.
        QCOMPARE(window_->usageView().geometry(), QRect(5, 27, 590, 368));  // x 5 to 595, y 27 to 395

        auto* tabBar = window_->tabControl().findChild<QTabBar*>("tabBar");
        // The click goes to the centre of the second tab's rectangle, as a user's click would, so
        // the tab bar's own signal does the switch.
        QTest::mouseClick(tabBar, Qt::LeftButton, {}, tabBar->tabRect(1).center());
        QCOMPARE(window_->currentView(), static_cast<QWidget*>(&window_->logView()));
        QVERIFY(window_->logView().isVisible());
        QVERIFY(!window_->usageView().isVisible());
        QCOMPARE(window_->logView().geometry(), QRect(5, 27, 590, 368));

        QTest::mouseClick(tabBar, Qt::LeftButton, {}, tabBar->tabRect(0).center());
        QVERIFY(window_->usageView().isVisible());
        QVERIFY(!window_->logView().isVisible());
        QCOMPARE(window_->usageView().geometry(), QRect(5, 27, 590, 368));
    }

    void resizeKeepsTheTabOriginMargins_data() {
        QTest::addColumn<QSize>("client");
        QTest::newRow("larger") << QSize(900, 640);
        QTest::newRow("smaller") << QSize(420, 260);
        QTest::newRow("wide and low") << QSize(1000, 200);
    }

    void resizeKeepsTheTabOriginMargins() {
        QFETCH(QSize, client);
        openWindow();
        const QPoint origin = window_->tabOrigin();
        // The origin must be positive, or the margin arithmetic below could pass with no margins
        // at all.
        QVERIFY(origin.x() > 0 && origin.y() > 0);
        // The menu bar height is whatever the window height holds beyond its client area.
        const int menuBar = window_->height() - window_->clientSize().height();
        window_->resize(client.width(), client.height() + menuBar);
        QCOMPARE(window_->clientSize(), client);
        // The tab control sits at the origin, moved down by the menu bar, and shrinks by the
        // origin on both sides. With a 900×640 client the width is 900 − 2·x.
        const QRect expected(origin.x(), menuBar + origin.y(), client.width() - 2 * origin.x(),
                             client.height() - 2 * origin.y());
        QCOMPARE(window_->tabControl().geometry(), expected);
        QCOMPARE(window_->usageView().geometry(), CTallykeepDlg::viewRect(expected.size()));
    }

    void menusHoldTheirCommands() {
        openWindow();
        auto* menuBar = window_->findChild<QMenuBar*>("menuBar");
        QVERIFY(menuBar);
        QCOMPARE(actionTexts(menuBar), QStringList{"&Tool"});
        auto* tool = menuBar->findChild<QMenu*>("toolMenu");
        // The last entry holds Korean text and its accelerator exactly as the menu shows them.
        QCOMPARE(actionTexts(tool), (QStringList{"&Option", "&Statistics", "-", "Tallykeep 정보(&A)..."}));
        auto* tray = window_->findChild<QMenu*>("trayMenu");
        QVERIFY(tray == nullptr);  // the tray menu is a popup of its own, not a child of the window
        tray = findTrayMenu();
        QVERIFY(tray);
        QCOMPARE(actionTexts(tray), (QStringList{"Show application", "About", "-", "Exit"}));
    }

    // The offscreen platform has no notification area, so closing minimises instead of hiding.
    void closingKeepsTheWindowAndTheServer_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("close box") << false;
        QTest::newRow("Escape key") << true;
    }

    void closingKeepsTheWindowAndTheServer() {
        QFETCH(bool, escape);
        openWindow();
        if (escape) {
            QTest::keyClick(window_.get(), Qt::Key_Escape);
        } else {
            window_->close();
        }
        // The window is still visible after the close, only minimised.
        QVERIFY(window_->isVisible());
        QVERIFY(window_->isMinimized());
        QVERIFY(window_->server() && window_->server()->listening());

        // The tray menu's show command must bring the minimised window back.
        findTrayMenu()->findChild<QAction*>("showApplicationAction")->trigger();
        QVERIFY(window_->isVisible());
    }

    void aboutBoxShowsItsTextsAndClosesWithOk() {
        CAboutDlg about;
        QCOMPARE(about.windowTitle(), QString("Tallykeep 정보"));
        QCOMPARE(about.findChild<QLabel*>("aboutVersion")->text(), QString("Tallykeep, 버전 1.0"));
        // Only non-empty is checked, so the notice wording can change without breaking this test.
        QVERIFY(!about.findChild<QLabel*>("aboutNotice")->text().isEmpty());
        auto* ok = about.findChild<QPushButton*>("aboutOk");
        QCOMPARE(ok->text(), QString("확인"));
        QVERIFY(ok->isDefault());
        // A zero-delay timer runs the click inside exec's own event loop. Without it, exec would
        // block and nothing would close the box.
        QTimer::singleShot(0, ok, [ok] { QTest::mouseClick(ok, Qt::LeftButton); });
        QCOMPARE(about.exec(), int(QDialog::Accepted));
    }

    void aboutCommandsOpenTheAboutBox_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("Tool menu") << "aboutAction";
        QTest::newRow("tray menu") << "trayAboutAction";
    }

    void aboutCommandsOpenTheAboutBox() {
        QFETCH(QString, action);
        openWindow();
        QString shown;
        // The lambda runs inside the modal loop that trigger starts. It records which box is on
        // top and closes it. With no modal widget it returns early and leaves shown empty.
        QTimer::singleShot(0, this, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr) return;
            shown = box->objectName();
            box->findChild<QPushButton*>("aboutOk")->click();
        });
        QAction* command = window_->findChild<QAction*>(action);
        // Tray actions are not found under the window because the tray menu is a top-level widget,
        // so the search falls back to findTrayMenu.
        if (command == nullptr) command = findTrayMenu()->findChild<QAction*>(action);
        QVERIFY(command);
        command->trigger();  // returns when the box was closed
        QCOMPARE(shown, QString("aboutBox"));
    }

    // The earlier run's records are listed before the server starts; here starting fails (the port is
    // taken), and the box shows the system's text while the usage view already holds those records.
    void startUpListsTheEarlierRecordsBeforeListening() {
        // A port left at zero lets the kernel pick a free loopback port. This socket then listens
        // on it, so the server's own start on that port fails.
        const int occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::listen(occupant, 1) == 0);
        ::getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &length);
        installation_.reset();  // its end clears MORLUN_TALLYKEEP, so before the next one sets it
        // The new installation is told to use the occupied port that getsockname read back.
        installation_ = std::make_unique<testsupport::TempInstall>(
            testsupport::TempInstall::Setup{.optionsFile = true, .usagePort = ntohs(address.sin_port)});
        {
            // A separate License writes one open record. Its scope ends before the window opens
            // its own store on the same database.
            ConsoleReports reports;
            License earlierRun(installation_->database(), base::Clock::system(), reports);
            earlierRun.connect("pc07", 77, "draw");
        }

        std::string boxText;
        QStringList linesAtBox;
        // The presenter copies the usage list at the moment the box comes up, which proves the
        // records were listed before the listen attempt failed.
        platform::setMessageBoxPresenter([&](const std::string& text, platform::MessageIcon) {
            boxText = text;
            for (QWidget* widget : QApplication::allWidgets()) {
                if (widget->objectName() != "usageList") continue;
                auto* list = static_cast<QListWidget*>(widget);
                for (int row = 0; row < list->count(); ++row) linesAtBox << list->item(row)->text();
            }
        });
        openWindow();
        // The presenter captures locals by reference, so it is cleared before they go out of
        // scope.
        platform::setMessageBoxPresenter({});
        ::close(occupant);

        QCOMPARE(QString::fromStdString(boxText), QString("Address already in use"));
        QCOMPARE(linesAtBox, QStringList{"pc07::draw::77::1"});
        QVERIFY(!window_->server()->listening());
        // The store's registry maps client pc07 to its single pid 77, read back from the earlier
        // run.
        QCOMPARE(window_->store()->registry(), (License::Registry{{"pc07", {77}}}));
    }

    // No request waits for the window: with the UI thread held busy, a whole connect, isconnect and
    // disconnect cycle is answered.
    void requestsAreAnsweredWhileTheUiThreadIsBusy() {
        openWindow();
        const int port = listeningPort();
        std::atomic<bool> answered{false};
        std::string replies;
        // Each of the three requests uses its own connection. A reply is read up to its expected
        // length with a 10-second limit and ends with ";".
        std::thread client([&] {
            const std::pair<std::string, std::string> cycle[] = {{"connect pc01 draw 7", "connect"},
                                                                 {"isconnect pc01 7", "isconnect"},
                                                                 {"disconnect pc01 7", "disconnect"}};
            for (const auto& [text, reply] : cycle) {
                testsupport::Client connection(port);
                connection.send(text);
                replies += connection.receive(reply.size(), std::chrono::seconds(10)) + ";";
            }
            answered = true;
        });
        // The hold: no event is handled until the replies came or the time is up.
        const auto end = std::chrono::steady_clock::now() + kUiHold;
        while (!answered && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        // The flag is read before join, so it shows only what was answered during the hold, not
        // after it.
        const bool answeredWhileBusy = answered;
        // join also orders the client thread's writes to replies before the comparison reads them.
        client.join();
        QVERIFY(answeredWhileBusy);
        QCOMPARE(QString::fromStdString(replies), QString("connect;isconnect;disconnect;"));
    }

    // 200 connects from 8 clients while the UI thread is busy: each is answered, and afterwards one
    // refresh (or two, when the last marks came during the first) shows exactly the 200 records.
    void manyConnectsGiveFewRefreshesAndExactContents() {
        openWindow();
        const int port = listeningPort();
        QSignalSpy refreshes(&window_->usageView(), &FormViewUsage::refreshed);
        // 8 clients × 25 connects = 200 records. The clients are named pc0…pc7, so the label
        // expects 8 connected users.
        constexpr int kClients = 8;
        constexpr int kEach = 25;
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; n < kEach; ++n) {
                    testsupport::Client connection(port);
                    connection.send("connect pc" + std::to_string(c) + " draw " + std::to_string(n));
                    // Closed by the server only after its notification, so all marks precede the join.
                    if (connection.receive(SIZE_MAX, std::chrono::seconds(10)) == "connect" &&
                        connection.closedByPeer()) {
                        ++answered;
                    }
                }
            });
        }
        // The UI thread blocks in join and handles no events, so no refresh can happen until all
        // clients are done.
        for (std::thread& client : clients) client.join();  // holds the UI thread meanwhile
        QCOMPARE(answered.load(), kClients * kEach);
        // No refresh has run yet, since every notification is still waiting in the event queue.
        QCOMPARE(refreshes.count(), 0);

        QStringList expected;
        for (int c = 0; c < kClients; ++c) {
            for (int n = 0; n < kEach; ++n) expected << QString("pc%1::draw::%2::1").arg(c).arg(n);
        }
        // The list is compared as sorted strings, so for example "pc0::draw::10::1" comes before
        // "pc0::draw::2::1".
        expected.sort();
        auto* list = window_->usageView().findChild<QListWidget*>("usageList");
        // Allows up to 60 seconds for the queued notifications to be handled and the list to reach
        // 200 rows.
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), kClients * kEach, 60000);
        QTest::qWait(300);  // time for any further refresh to come
        QStringList shown;
        for (int row = 0; row < list->count(); ++row) shown << list->item(row)->text();
        QCOMPARE(shown, expected);
        QCOMPARE(window_->usageView().findChild<QLabel*>("usageLabel")->text(), QString("Connected users: 8"));
        // The queued notifications must collapse into at most two refreshes. On failure the
        // message shows the actual count.
        QVERIFY2(refreshes.count() <= 2, qPrintable(QString::number(refreshes.count())));
    }

    // Last: the quit ends every event loop of this process for good.
    void exitEndsTheModalRun() {
        openWindow();
        // Exit is triggered from inside the window's modal loop, and exec is expected to return 0.
        QTimer::singleShot(0, this, [this] { findTrayMenu()->findChild<QAction*>("exitAction")->trigger(); });
        // If Exit does nothing, done(-1) ends exec after 10 seconds, so the comparison fails
        // instead of hanging.
        QTimer::singleShot(10000, window_.get(), [this] { window_->done(-1); });  // no hang if Exit fails
        QCOMPARE(window_->exec(), 0);
        window_.reset();  // stopServer: must not hang either
    }

private:
    // Held until the replies came: only a request that waits for the window reaches it.
    static constexpr auto kUiHold = std::chrono::seconds(60);

    // Reads the port the server actually bound from its listen socket, so the test never
    // hard-codes a port.
    int listeningPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(window_->server()->listenSocket(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // The service is built before the window, which holds a reference to it, and the dispatcher
    // must already exist from init.
    void openWindow() {
        service_ = std::make_unique<UsageService>(installation_->env());
        window_ = std::make_unique<CTallykeepDlg>(*dispatcher_, *service_);
        startShown(*service_, *window_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void resizeTabControlTo(const QSize& size) {
        const QPoint origin = window_->tabOrigin();
        const int menuBar = window_->height() - window_->clientSize().height();
        // This reverses the window layout: window size = tab size + twice the origin on each axis,
        // plus the menu bar height. For 600×400 this gives the tab control size checked in
        // tabSwitchShowsTheChosenViewInTheViewRectangle.
        window_->resize(size.width() + 2 * origin.x(), menuBar + size.height() + 2 * origin.y());
    }

    // The tray menu has no parent; it is the top-level menu holding the Exit command.
    static QMenu* findTrayMenu() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "trayMenu") return qobject_cast<QMenu*>(widget);
        }
        return nullptr;
    }

    // Members are destroyed in reverse order of declaration, so the installation is destroyed
    // last, after everything that uses its files.
    std::unique_ptr<testsupport::TempInstall> installation_;
    std::unique_ptr<UiDispatcher> dispatcher_;
    std::unique_ptr<UsageService> service_;  // before the window: the window's end stops it
    std::unique_ptr<CTallykeepDlg> window_;
};

QTEST_MAIN(CTallykeepDlgTest)
#include "CTallykeepDlgTest.moc"
