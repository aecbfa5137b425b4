// The options dialog on its own, and the options command of the main window with a real server, store
// and options file in a temporary installation folder.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "WindowRequests.h"
#include "app/options/CDialogOption.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/CTallykeepDlg.h"
#include "platform/ExitProcess.h"
#include "platform/MessageBox.h"
#include "server/Server.h"
#include "store/License.h"

namespace {

using namespace std::chrono_literals;

// These are message box texts, compared word for word with what BoxRecorder captured. Where both
// kinds appear, the port range text comes before any integer texts.
const QString kRestartText = "You changed the port number.\nYou should restart this program(Morlun Tallykeep).";
const QString kIntegerText = "Please enter an integer.";
const QString kPortText = "Please enter a port from 1 to 65535.";

// The options file as the program writes it.
QByteArray savedLayout(int port, int days) {
    // Builds the exact bytes expected in the options file: CRLF line ends, four-space indents, a
    // space before each colon, retention under db and port under info. The tests compare byte for
    // byte, so any layout change fails them. For example, savedLayout(5000, 7) holds
    // "retentionDays" : 7 and "port" : 5000.
    return "{\r\n    \"db\" : \r\n    {\r\n        \"retentionDays\" : " + QByteArray::number(days) +
           "\r\n    },\r\n    \"info\" : \r\n    {\r\n        \"port\" : " + QByteArray::number(port) +
           "\r\n    }\r\n}";
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as an empty array, so comparing it with savedLayout fails
    // instead of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns null when the dialog has no QLineEdit with that object name, and every caller
// dereferences the result at once.
QLineEdit* field(QWidget* dialog, const char* name) { return dialog->findChild<QLineEdit*>(name); }

// Records every message box instead of showing it, with a check run while it is up.
class BoxRecorder {
public:
    explicit BoxRecorder(std::function<void()> atBox = {}) : atBox_(std::move(atBox)) {
        // Installs a process-wide presenter whose lambda captures this. That is why copying is
        // deleted and why the destructor puts an empty presenter back before this object goes.
        platform::setMessageBoxPresenter([this](const std::string& text, platform::MessageIcon) {
            texts << QString::fromStdString(text);
            // atBox_ runs at the moment the box would be up. The restart test uses it to sample
            // whether the server is still listening then.
            if (atBox_) atBox_();
        });
    }
    ~BoxRecorder() { platform::setMessageBoxPresenter({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    // Holds box texts in the order they were shown, and tests compare the whole list.
    QStringList texts;

private:
    std::function<void()> atBox_;
};

// A listening socket on a free loopback port, holding it for the test.
class PortOccupant {
public:
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port on every interface.
    // The socket keeps listening until destruction, so the server under test cannot bind that port
    // meanwhile.
    PortOccupant() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        port = boundPort(fd_);
    }
    ~PortOccupant() { ::close(fd_); }
    PortOccupant(const PortOccupant&) = delete;
    PortOccupant& operator=(const PortOccupant&) = delete;

    // Stays -1 until the constructor sets it from the bound socket.
    int port = -1;

private:
    int fd_;
};

// Descriptors of this process that point into folder (the database, a daily log file).
QStringList openFilesUnder(const QString& folder) {
    QStringList open;
    // Uses the canonical path because the /proc links point to resolved paths. The trailing slash
    // keeps a sibling folder with the same leading name from matching.
    const QString prefix = QDir(folder).canonicalPath() + "/";
    const auto filter = QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& name : QDir("/proc/self/fd").entryList(filter)) {
        char target[4096];
        const QByteArray link = ("/proc/self/fd/" + name).toLocal8Bit();
        // readlink writes no terminating zero, so the returned length bounds the text. A link that
        // fails, such as a descriptor closed between listing and reading, is skipped.
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        if (length <= 0) continue;
        const QString path = QString::fromLocal8Bit(target, static_cast<qsizetype>(length));
        if (path.startsWith(prefix)) open << path;
    }
    return open;
}

}  // namespace

// QTest calls init before each private slot test and cleanup after it. Each test therefore gets a
// fresh UiDispatcher, and whatever openWindow built is torn down again.
class CDialogOptionTest : public QObject {
    Q_OBJECT

private slots:
    void init() { dispatcher_ = std::make_unique<UiDispatcher>(); }

    // Order matters here. The window holds references to the dispatcher and the service, so it
    // goes first. The service then goes before the temporary installation it reads and writes.
    void cleanup() {
        window_.reset();
        service_.reset();  // before the installation it was given
        dispatcher_.reset();
        installation_.reset();
    }

    // Checks the standalone dialog: two list entries, Information selected at start, OK as the
    // default button, and the geometry of the list and pages.
    void opensOnInformationAndSwitchesPages() {
        CDialogOption dialog;
        dialog.options().info->port = 4321;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QString("Option"));
        auto* list = dialog.findChild<QListWidget*>("pageList");
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(0)->text(), QString("Information"));
        QCOMPARE(list->item(1)->text(), QString("Database"));
        QCOMPARE(list->currentRow(), 0);
        QVERIFY(dialog.findChild<QPushButton*>("okButton")->isDefault());
        QCOMPARE(dialog.findChild<QPushButton*>("cancelButton")->text(), QString("Cancel"));

        // The list is 120 wide, the pages start at x = 130, a 34-pixel strip stays free at the bottom.
        const int strip = dialog.height() - 34;
        // For example, a dialog 300 high gives a strip of 266: the list is (0, 0, 120, 266) and
        // each page is (130, 0, width - 130, 266).
        QCOMPARE(list->geometry(), QRect(0, 0, 120, strip));
        const QRect page(130, 0, dialog.width() - 130, strip);
        QCOMPARE(dialog.infoPage().geometry(), page);
        QCOMPARE(dialog.dbPage().geometry(), page);
        QVERIFY(dialog.infoPage().isVisible());
        QVERIFY(!dialog.dbPage().isVisible());
        // The port was set on options() after construction and before show(), and it appears in
        // the field.
        QCOMPARE(field(&dialog, "portEdit")->text(), QString("4321"));

        // Changing the list row switches the visible page in both directions, and only the current
        // page is visible.
        list->setCurrentRow(1);
        QCOMPARE(dialog.currentPage(), static_cast<QWidget*>(&dialog.dbPage()));
        QVERIFY(dialog.dbPage().isVisible());
        QVERIFY(!dialog.infoPage().isVisible());
        list->setCurrentRow(0);
        QVERIFY(dialog.infoPage().isVisible());
        QVERIFY(!dialog.dbPage().isVisible());
    }

    // Each row gives the stored retention, the text the retention field should show, the texts
    // typed into port and retention, the port and retention expected after OK, the number of
    // integer boxes, and whether the port range box comes first.
    void okAppliesTheValueRules_data() {
        QTest::addColumn<int>("storedRetention");
        QTest::addColumn<QString>("shownRetention");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<QString>("retentionText");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("retention");
        QTest::addColumn<int>("boxes");
        QTest::addColumn<bool>("portBox");
        // The dialog opens with port 1234 and the stored retention.
        QTest::newRow("negative stored retention shown as 0") << -5 << "0"
                                                              << "1234"
                                                              << "0" << 1234 << 0 << 0 << false;
        // A negative retention typed in becomes 100, while a negative stored retention is only
        // shown as 0.
        QTest::newRow("negative retention stored as 100") << 42 << "42"
                                                          << "1234"
                                                          << "-3" << 1234 << 100 << 0 << false;
        // Text that is not a whole integer gives one integer box and leaves the port at 1234.
        // Blanks around the number and a plus sign are accepted, as later rows show.
        QTest::newRow("letters keep the port") << 42 << "42"
                                               << "abc"
                                               << "42" << 1234 << 42 << 1 << false;
        QTest::newRow("blanks around") << 42 << "42"
                                       << " 12 "
                                       << "\t7\t" << 12 << 7 << 0 << false;
        QTest::newRow("plus sign") << 42 << "42"
                                   << "+7"
                                   << "+0" << 7 << 0 << 0 << false;
        QTest::newRow("fraction keeps the port") << 42 << "42"
                                                 << "1.5"
                                                 << "42" << 1234 << 42 << 1 << false;
        // A value beyond 32 bits counts as not an integer, so this row gives the integer box, not
        // the range box.
        QTest::newRow("beyond 32 bits keeps the port") << 42 << "42"
                                                       << "99999999999"
                                                       << "42" << 1234 << 42 << 1 << false;
        // An empty port and "3 days" each give an integer box, two in all, and both stored values
        // stay as they were.
        QTest::newRow("both fields wrong") << 42 << "42"
                                           << ""
                                           << "3 days" << 1234 << 42 << 2 << false;
        // 2147483647 parses but lies outside 1 to 65535, so the range box appears and the port
        // stays 1234. The smallest int, typed as retention, is negative and becomes 100.
        QTest::newRow("smallest retention, largest integer keeps the port")
            << 42 << "42"
            << "2147483647"
            << "-2147483648" << 1234 << 100 << 0 << true;
        QTest::newRow("lowest port") << 42 << "42"
                                     << "1"
                                     << "42" << 1 << 42 << 0 << false;
        QTest::newRow("highest port") << 42 << "42"
                                      << "65535"
                                      << "42" << 65535 << 42 << 0 << false;
        QTest::newRow("port above 65535 keeps the port") << 42 << "42"
                                                         << "70000"
                                                         << "42" << 1234 << 42 << 0 << true;
        // 0 and -1 are integers, so no integer box appears. Both lie outside the range, so the
        // range box appears and the port is kept.
        QTest::newRow("port 0 keeps the port") << 42 << "42"
                                               << "0"
                                               << "42" << 1234 << 42 << 0 << true;
        QTest::newRow("negative port keeps the port") << 42 << "42"
                                                      << "-1"
                                                      << "42" << 1234 << 42 << 0 << true;
    }

    void okAppliesTheValueRules() {
        QFETCH(int, storedRetention);
        QFETCH(QString, shownRetention);
        QFETCH(QString, portText);
        QFETCH(QString, retentionText);
        QFETCH(int, port);
        QFETCH(int, retention);
        QFETCH(int, boxes);
        QFETCH(bool, portBox);
        BoxRecorder recorder;
        CDialogOption dialog;
        dialog.options().info->port = 1234;
        dialog.options().db->retentionDays = storedRetention;
        dialog.show();
        QCOMPARE(field(&dialog, "retentionEdit")->text(), shownRetention);
        field(&dialog, "portEdit")->setText(portText);
        field(&dialog, "retentionEdit")->setText(retentionText);
        QTest::mouseClick(dialog.findChild<QPushButton*>("okButton"), Qt::LeftButton);
        // OK accepts the dialog in every row, even after boxes were shown. A wrong field keeps its
        // previous value instead of holding the dialog open.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.options().info->port, port);
        QCOMPARE(dialog.options().db->retentionDays, retention);
        // The expected list is the range text first when portBox is set, then one integer text per
        // failed field. For example, the row "both fields wrong" expects two integer texts and no
        // range text.
        QCOMPARE(recorder.texts, (portBox ? QStringList{kPortText} : QStringList()) + QStringList(boxes, kIntegerText));
    }

    void historyFieldTakesTheSameRules_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("history");
        QTest::addColumn<int>("boxes");
        QTest::newRow("a count") << 1825 << "1825"
                                 << "150" << 150 << 0;
        QTest::newRow("zero keeps none") << 1825 << "1825"
                                         << "0" << 0 << 0;
        // Same rule as retention, but a negative entry becomes 1825 here rather than 100.
        QTest::newRow("negative shown as 0, entered as the default") << -5 << "0"
                                                                     << "-3" << 1825 << 0;
        QTest::newRow("no integer keeps the shown value") << 30 << "30"
                                                          << "3 days" << 30 << 1;
    }

    void historyFieldTakesTheSameRules() {
        QFETCH(int, stored);
        QFETCH(QString, shown);
        QFETCH(QString, text);
        QFETCH(int, history);
        QFETCH(int, boxes);
        BoxRecorder recorder;
        CDialogOption dialog;
        dialog.options().db->historyDays = stored;
        dialog.show();
        QCOMPARE(field(&dialog, "historyEdit")->text(), shown);
        // The history field must lie wholly below the retention field.
        QVERIFY(field(&dialog, "historyEdit")->geometry().top() > field(&dialog, "retentionEdit")->geometry().bottom());
        field(&dialog, "historyEdit")->setText(text);
        QTest::mouseClick(dialog.findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.options().db->historyDays, history);
        QCOMPARE(recorder.texts, QStringList(boxes, kIntegerText));
    }

    // Through the real command from here on: the window's server listens on a free port.
    void okWithoutChangeWritesTheFileAndKeepsServing() {
        openWindow(0, 42);
        // Takes the port actually bound, since the installation was set up with a free port chosen
        // at that time.
        const int port = boundPort(window_->server()->listenSocket());
        BoxRecorder recorder;
        runOptionCommand([](QWidget* dialog) { dialog->findChild<QPushButton*>("okButton")->click(); });
        // OK with nothing changed still rewrites the options file in the program's own layout.
        QCOMPARE(readAll(optionsPath()), savedLayout(installation_->port(), 42));
        QVERIFY(recorder.texts.isEmpty());
        QVERIFY(window_->server()->listening());
        // The server keeps serving on the port it had, and a connect request is answered within 10
        // s.
        QCOMPARE(requestWhileServing(port, "connect pc01 editor 1", 10s), std::optional<std::string>("connect"));
    }

    void cancelChangesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close box") << "close";
    }

    void cancelChangesNothing() {
        QFETCH(QString, how);
        openWindow(0, 42);
        const QByteArray before = readAll(optionsPath());
        // Every way of leaving without OK, after typing new values, must leave the file, the
        // window's options, the store's retention and the listening server unchanged.
        runOptionCommand([how](QWidget* dialog) {
            field(dialog, "portEdit")->setText("5000");
            field(dialog, "retentionEdit")->setText("7");
            if (how == "cancel") dialog->findChild<QPushButton*>("cancelButton")->click();
            if (how == "escape") QTest::keyClick(dialog, Qt::Key_Escape);
            if (how == "close") dialog->close();
        });
        QCOMPARE(readAll(optionsPath()), before);
        QCOMPARE(window_->options().info->port, installation_->port());
        QCOMPARE(window_->options().db->retentionDays, 42);
        QCOMPARE(window_->store()->retentionDays(), 42);
        QVERIFY(window_->server()->listening());
    }

    // The purge worker runs the store's purgeOld, which reads the new count on its next run.
    void retentionOnlyKeepsServingAndPurgesWithTheNewCount() {
        openWindow(0, 100);
        License& store = *window_->store();
        // Two open uses are recorded, and their timestamps are then moved back six and four days
        // directly through SQL.
        store.connect("pc01", 1, "six days old");
        store.connect("pc02", 2, "four days old");
        {
            testsupport::Sql db(installation_->database());
            QVERIFY(db.exec("UPDATE LICENSE SET TIMESTAMP = datetime('now', '-6 days') WHERE PID = 1;"));
            QVERIFY(db.exec("UPDATE LICENSE SET TIMESTAMP = datetime('now', '-4 days') WHERE PID = 2;"));
        }
        store.loadOpenUses();  // the change came from outside the store
        BoxRecorder recorder;
        runOptionCommand([](QWidget* dialog) {
            field(dialog, "retentionEdit")->setText("5");
            dialog->findChild<QPushButton*>("okButton")->click();
        });
        QVERIFY(recorder.texts.isEmpty());
        QVERIFY(window_->server()->listening());
        QCOMPARE(store.retentionDays(), 5);
        QCOMPARE(readAll(optionsPath()), savedLayout(installation_->port(), 5));
        // With the new count of 5, the six-day-old use is no longer open after purgeOld, and only
        // the four-day-old one remains with END still null.
        store.purgeOld();
        testsupport::Sql db(installation_->database());
        QCOMPARE(db.rows("SELECT MODULE FROM LICENSE WHERE END IS NULL;"), std::vector<std::string>{"four days old"});
    }

    // Listening failed at start-up: a new port is tried at once, without the restart box; a failure
    // there shows the listening box, and the next change is tried again.
    void newPortStartsAServerThatWasNotListening() {
        // Two ports are held for the whole test: the first makes start-up fail, and the second
        // makes the first change fail.
        PortOccupant first;
        PortOccupant second;
        QStringList startBoxes;
        {
            BoxRecorder recorder;
            openWindow(first.port, 100);
            startBoxes = recorder.texts;
        }
        // Start-up on an occupied port shows one box with the address-in-use text and leaves the
        // server not listening.
        QCOMPARE(startBoxes, QStringList{"Address already in use"});
        QVERIFY(!window_->server()->listening());

        BoxRecorder recorder;
        runOptionCommand([&](QWidget* dialog) {
            field(dialog, "portEdit")->setText(QString::number(second.port));
            dialog->findChild<QPushButton*>("okButton")->click();
        });
        // The failed change shows the same listening box, not the restart box, and the server
        // still does not listen.
        QCOMPARE(recorder.texts, QStringList{"Address already in use"});
        QVERIFY(!window_->server()->listening());

        const int freePort = testsupport::freePort();
        runOptionCommand([&](QWidget* dialog) {
            field(dialog, "portEdit")->setText(QString::number(freePort));
            dialog->findChild<QPushButton*>("okButton")->click();
        });
        // Only the earlier box is recorded, so the free port brought neither a failure nor a
        // restart request.
        QCOMPARE(recorder.texts.size(), 1);  // no restart box
        QVERIFY(window_->server()->listening());
        QCOMPARE(readAll(optionsPath()), savedLayout(freePort, 100));
        QCOMPARE(requestWhileServing(freePort, "connect pc01 editor 1", 10s), std::optional<std::string>("connect"));
    }

    // The restart box while the server still listens, then the end with 0 once the database and the day's
    // log are closed, while a client keeps sending: every request it saw answered has its record. The
    // real program started next listens on the new port.
    void newPortWhileListeningEndsAfterTheRestartBox() {
        openWindow(0, 100);
        const int oldPort = boundPort(window_->server()->listenSocket());
        const QString install = QString::fromLocal8Bit(qgetenv("MORLUN_TALLYKEEP"));

        // The client connects anew for each request, with a fresh pid each time, up to 2000
        // requests or until stop is set. Failed connects or sends are skipped, and only a
        // "connect" answer within 10 s counts.
        constexpr int kMaxRequests = 2000;
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::thread client([&] {
            for (int pid = 1; pid <= kMaxRequests && !stop; ++pid) {
                testsupport::Client connection(oldPort);
                if (!connection.connected() || !connection.send("connect pc01 editor " + std::to_string(pid))) continue;
                connection.closeWrite();
                if (connection.receive(SIZE_MAX, 10s) == "connect") ++answered;
            }
        });
        // Waits up to 60 s for at least five answers, so that traffic is flowing when the port
        // changes.
        QVERIFY(QTest::qWaitFor([&] { return answered >= 5; }, 60000));

        bool listeningAtBox = false;
        // While the restart box is up, samples whether the window still has a server and that
        // server listens.
        BoxRecorder recorder([&] { listeningAtBox = window_->server() && window_->server()->listening(); });
        std::optional<int> exitCode;
        bool serverAtExit = true;
        QStringList openAtExit;
        // Replaces the process exit with a recorder. At the moment of exit it stores the code,
        // whether the window still has a server, and which descriptors point into the installation
        // folder.
        platform::setProcessExit([&](int code) {
            exitCode = code;
            serverAtExit = window_->server() != nullptr;
            openAtExit = openFilesUnder(install);
        });
        const int newPort = testsupport::freePort();
        runOptionCommand([&](QWidget* dialog) {
            field(dialog, "portEdit")->setText(QString::number(newPort));
            dialog->findChild<QPushButton*>("okButton")->click();
        });
        // Puts the default exit back before the client is stopped and joined.
        platform::setProcessExit({});
        stop = true;
        client.join();

        QCOMPARE(recorder.texts, QStringList{kRestartText});
        QVERIFY(listeningAtBox);
        QCOMPARE(exitCode, std::optional<int>(0));
        QVERIFY(!serverAtExit);
        // No descriptor may point into the installation folder at exit, so the database and the
        // day's log were closed by then.
        QCOMPARE(openAtExit, QStringList());
        QCOMPARE(readAll(optionsPath()), savedLayout(newPort, 100));
        testsupport::Sql db(installation_->database());
        QCOMPARE(db.rows("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
        // Every answered request has a row, so the count is at least answered. Extra rows may come
        // from requests whose answers the client did not get in time.
        QVERIFY(std::stoi(db.value("SELECT COUNT(*) FROM LICENSE;")) >= answered);

        // A separate run of the real program uses the offscreen platform, its own runtime folder
        // and no display.
        QTemporaryDir runtime;
        QProcess next;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        environment.remove("DISPLAY");
        next.setProcessEnvironment(environment);
        next.start(TALLYKEEP_PROGRAM, {});
        QVERIFY(next.waitForStarted());
        // It counts as up once a client can connect on newPort, which shows the new port was
        // written and read back.
        QVERIFY(QTest::qWaitFor([&] { return testsupport::Client(newPort).connected(); }, 60000));
        ::kill(static_cast<pid_t>(next.processId()), SIGTERM);
        QVERIFY(next.waitForFinished(20000));
        QCOMPARE(next.exitCode(), 0);
    }

private:
    // Port 0 stands for a port that is free now.
    void openWindow(int port, int retentionDays) {
        // Each call replaces the installation. Setup asks for an options file with the given
        // retention, and sets a port only when it is nonzero.
        installation_ = std::make_unique<testsupport::TempInstall>(
            testsupport::TempInstall::Setup{.optionsFile = true,
                                            .usagePort = port == 0 ? std::nullopt : std::optional<long>(port),
                                            .retentionDays = retentionDays});
        // The options file lives in this License folder, as optionsPath shows.
        QVERIFY(std::filesystem::is_directory(installation_->root() / "License"));
        // The service is built on the installation's environment, and the window takes the
        // dispatcher and the service by reference.
        service_ = std::make_unique<UsageService>(installation_->env());
        window_ = std::make_unique<CTallykeepDlg>(*dispatcher_, *service_);
        startShown(*service_, *window_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    static QString optionsPath() {
        // Built from MORLUN_TALLYKEEP at call time, so it follows whichever installation that
        // variable names.
        return QString::fromLocal8Bit(qgetenv("MORLUN_TALLYKEEP")) + "/License/lmoption.txt";
    }

    // Runs "&Option" from the menu; drive acts on the open dialog and must end it.
    void runOptionCommand(std::function<void(QWidget*)> drive) {
        bool driven = false;
        // trigger does not return until the dialog ends, so this zero-delay timer runs inside the
        // dialog's own event loop, after the dialog has become the active modal widget.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = qobject_cast<CDialogOption*>(QApplication::activeModalWidget());
            // If the active modal widget is not the options dialog, drive is skipped and the check
            // after trigger fails.
            if (dialog == nullptr) return;
            driven = true;
            drive(dialog);
        });
        window_->findChild<QAction*>("optionAction")->trigger();  // returns when the dialog has ended
        // Fails the test when drive never ran, such as when no options dialog came up.
        QVERIFY(driven);
    }

    // Replaced by each openWindow call and released last in cleanup.
    std::unique_ptr<testsupport::TempInstall> installation_;
    std::unique_ptr<UiDispatcher> dispatcher_;
    std::unique_ptr<UsageService> service_;  // before the window: the window's end stops it
    // Released first in cleanup, because it refers to the dispatcher and the service.
    std::unique_ptr<CTallykeepDlg> window_;
};

// Supplies main and creates the QApplication that the widgets and timers need, then runs each
// private slot as a test.
QTEST_MAIN(CDialogOptionTest)
#include "CDialogOptionTest.moc"
