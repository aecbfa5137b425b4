// The "&Statistics" command of the main window with small scripts of the test's own, while the window's
// server serves on a free port.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <optional>

#include "TestSupport.h"
#include "WindowRequests.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/CTallykeepDlg.h"
#include "app/window/StatisticsCommand.h"
#include "platform/InstallFolder.h"
#include "server/Server.h"

namespace {

using namespace std::chrono_literals;

// Notes each run, its process id, working directory and descriptors, waits (when held) until the test
// leaves a file named go beside it, then leaves a marker.
QByteArray reportScript(bool held) {
    return QByteArray(
               "echo run >> runs.txt\n"
               "echo $$ > pid.txt\n"
               "pwd -P > cwd.txt\n"
               "ls -l /proc/$$/fd > fds.txt\n") +
           (held ? "while [ ! -e go ]; do sleep 0.05; done\n" : "") + "echo done > marker.txt\n";
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class StatisticsCommandTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        installation_ =
            std::make_unique<testsupport::TempInstall>(testsupport::TempInstall::Setup{.optionsFile = true});
        QVERIFY(std::filesystem::is_directory(installation_->root() / "License"));
        license_ = QDir(QString::fromLocal8Bit(qgetenv("MORLUN_TALLYKEEP")) + "/License").canonicalPath();
        dispatcher_ = std::make_unique<UiDispatcher>();
    }

    void cleanup() {
        window_.reset();
        service_.reset();  // before the folder it was given
        dispatcher_.reset();
        installation_.reset();
    }

    void scriptRunsBesideTheServerOnceAtATime() {
        QVERIFY(writeFile(license_ + "/show_Statistics.sh", reportScript(true)));
        openWindow();
        const int port = boundPort(window_->server()->listenSocket());
        const QString cwd = QDir::currentPath();

        statisticsCommand()->trigger();
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(license_ + "/fds.txt"); }, 60000));
        // The server answers while the report runs, and a second command starts no second run.
        QCOMPARE(requestWhileServing(port, "connect pc01 editor 1", 60s), std::optional<std::string>("connect"));
        statisticsCommand()->trigger();
        QVERIFY(!QFile::exists(license_ + "/marker.txt"));
        QVERIFY(window_->statistics().running());
        QVERIFY(writeFile(license_ + "/go", ""));

        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(license_ + "/marker.txt"); }, 60000));
        QCOMPARE(readAll(license_ + "/runs.txt"), QByteArray("run\n"));
        QCOMPARE(readAll(license_ + "/cwd.txt"), (license_ + "\n").toLocal8Bit());
        QCOMPARE(QDir::currentPath(), cwd);
        const QString fds = QString::fromLocal8Bit(readAll(license_ + "/fds.txt"));
        QVERIFY2(fds.contains(" 0 -> /dev/null"), qPrintable(fds));
        QVERIFY2(!fds.contains("socket:"), qPrintable(fds));
        QVERIFY2(!fds.contains("license.db"), qPrintable(fds));

        // Reaped once ended: no zombie keeps its process entry.
        QVERIFY(QTest::qWaitFor([&] { return !window_->statistics().running(); }, 60000));
        const QString pid = QString::fromLatin1(readAll(license_ + "/pid.txt").trimmed());
        QVERIFY(!pid.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !QFile::exists("/proc/" + pid); }, 60000));
    }

    void nothingRunsWithoutAStartableScript_data() {
        QTest::addColumn<QString>("setup");
        QTest::newRow("no script") << "none";
        QTest::newRow("script is a folder") << "folder";
        QTest::newRow("no License folder") << "no license";
        QTest::newRow("path beyond 259 characters") << "long";
    }

    void nothingRunsWithoutAStartableScript() {
        QFETCH(QString, setup);
        QTemporaryDir longRoot;
        if (setup == "folder") QVERIFY(QDir(license_).mkdir("show_Statistics.sh"));
        if (setup == "long") {
            // A folder the environment still accepts (under 260), whose script path does not fit.
            QString folder = longRoot.path();
            while (folder.size() < 240) folder += "/" + QString(std::min<qsizetype>(50, 240 - folder.size()), 'f');
            QVERIFY(QDir().mkpath(folder + "/License"));
            QVERIFY(writeFile(folder + "/License/show_Statistics.sh", reportScript(false)));
            QVERIFY(QFile::copy(license_ + "/lmoption.txt", folder + "/License/lmoption.txt"));
            qputenv("MORLUN_TALLYKEEP", folder.toLocal8Bit());
            license_ = folder + "/License";
        }
        openWindow();
        // Removed only now: without its options file the window would listen on the default port.
        if (setup == "no license") QVERIFY(QDir(license_).removeRecursively());
        statisticsCommand()->trigger();
        QVERIFY(!window_->statistics().running());
        QTest::qWait(300);
        QVERIFY(!QFile::exists(license_ + "/runs.txt"));
    }

    // When the script ends, the feedback names the report, or the script's last line of standard error; the
    // command never waits for it.
    void feedbackSaysWhereTheReportWentOrWhyItFailed_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("feedback");
        QTest::newRow("written") << QByteArray("sleep 1\necho 'warning: skipped rows' >&2\necho /srv/Statistics/now\n")
                                 << "Usage report written to /srv/Statistics/now/report.html";
        QTest::newRow("failed") << QByteArray("sleep 1\necho first >&2\necho 'the reason' >&2\necho\nexit 1\n")
                                << "the reason";
        QTest::newRow("failed quietly") << QByteArray("exit 3\n") << "The statistics script ended with exit code 3";
    }

    void feedbackSaysWhereTheReportWentOrWhyItFailed() {
        QFETCH(QByteArray, script);
        QFETCH(QString, feedback);
        QVERIFY(writeFile(license_ + "/show_Statistics.sh", script));
        openWindow();
        std::vector<std::string> lines;
        window_->statistics().setFeedback([&](const std::string& line) { lines.push_back(line); });
        statisticsCommand()->trigger();
        QVERIFY(lines.empty());
        QVERIFY(QTest::qWaitFor([&] { return !lines.empty(); }, 60000));
        QCOMPARE(QString::fromStdString(lines.front()), feedback);
        QTest::qWait(2 * StatisticsCommand::kReapPeriodMs);
        QCOMPARE(lines.size(), std::size_t{1});
    }

    // Ending the program leaves the report to finish.
    void aRunningScriptOutlivesTheWindow() {
        QVERIFY(writeFile(license_ + "/show_Statistics.sh", reportScript(true)));
        openWindow();
        statisticsCommand()->trigger();
        QVERIFY(window_->statistics().running());
        window_.reset();
        QVERIFY(writeFile(license_ + "/go", ""));
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(license_ + "/marker.txt"); }, 60000));
    }

private:
    // On the folder MORLUN_TALLYKEEP names now, as the program takes it: a case may have named another.
    void openWindow() {
        env_.emplace(base::Clock::system(), platform::Layout::at(platform::installationFolder()),
                     platform::TestSettings{});
        service_ = std::make_unique<UsageService>(*env_);
        window_ = std::make_unique<CTallykeepDlg>(*dispatcher_, *service_);
        startShown(*service_, *window_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    QAction* statisticsCommand() { return window_->findChild<QAction*>("statisticsAction"); }

    std::unique_ptr<testsupport::TempInstall> installation_;
    QString license_;
    std::optional<platform::Env> env_;
    std::unique_ptr<UiDispatcher> dispatcher_;
    std::unique_ptr<UsageService> service_;  // before the window: the window's end stops it
    std::unique_ptr<CTallykeepDlg> window_;
};

QTEST_MAIN(StatisticsCommandTest)
#include "StatisticsCommandTest.moc"
