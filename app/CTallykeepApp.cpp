#include "app/CTallykeepApp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdlib>

#include "app/CTallykeepDlg.h"
#include "app/CommandLine.h"
#include "app/MessageBoxPresenter.h"
#include "app/Quit.h"
#include "app/ShutdownSignals.h"
#include "app/UiDispatcher.h"
#include "platform/Console.h"
#include "platform/InstallFolder.h"
#include "platform/ProcessLimits.h"
#include "platform/SingleInstance.h"

namespace {

constexpr const char* kRegistryKey = "Quessel Morlun Tallykeep";
constexpr const char* kAlreadyRunning = "Tallykeep is already running: another instance holds the lock ";
constexpr const char* kStatisticsScript = "License/show_Statistics.sh";

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without a display the program still runs, with windows nobody sees. Must run before QApplication.
void useOffscreenWithoutDisplay() {
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// Says where the database, options and logs go, so a user who set nothing can find them.
void reportInstallationFolder() {
    const std::string folder = platform::installationFolder();
    std::string line = "Installation folder: " + (folder.empty() ? std::string("/") : folder);
    if (platform::usingDefaultInstallationFolder()) line += " (MORLUN_TALLYKEEP is not set)";
    platform::printErrorLine(line);
}

// A user who named no installation folder gets one made for them; give it the delivered statistics script,
// from the installation's data folder beside the program, so the Statistics command has something to run.
void provideStatisticsScript() {
    if (!platform::usingDefaultInstallationFolder()) return;
    const QString target = QString::fromStdString(platform::installationPath(kStatisticsScript));
    if (QFile::exists(target)) return;
    const QString delivered =
        QDir(QCoreApplication::applicationDirPath()).filePath(TALLYKEEP_RELATIVE_DATADIR "/show_Statistics.sh");
    if (!QFile::exists(delivered) || !QFile::copy(delivered, target)) return;
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool hasRealDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

bool CTallykeepApp::initInstance(int& argc, char** argv, const ProgramOptions& options) {
    platform::SingleInstance instance(CTallykeepDlg::kTitle);
    if (instance.heldElsewhere()) {
        // Ending quietly would leave whoever started it guessing why nothing runs.
        platform::printErrorLine(kAlreadyRunning + instance.path());
        return false;
    }
    reportInstallationFolder();
    // Every connection costs a descriptor: take all the system allows. A full file-size limit must fail
    // the write, not end the process.
    platform::raiseDescriptorLimit();
    platform::ignoreFileSizeSignal();

    useOffscreenWithoutDisplay();
    QApplication application(argc, argv);
    // Closing the window only hides it; the program ends by the quit alone.
    QApplication::setQuitOnLastWindowClosed(false);
    provideStatisticsScript();
    // Nothing is kept under it; it only names the program's settings place, as before.
    QCoreApplication::setOrganizationName(QString::fromLatin1(kRegistryKey));

    ShutdownSignals shutdownSignals(postQuit);
    UiDispatcher dispatcher;
    // Without a display, boxes stay lines on standard error.
    if (hasRealDisplay()) platform::setMessageBoxPresenter(makeMessageBoxPresenter(dispatcher));
    {
        CTallykeepDlg mainWindow(dispatcher, options.status);
        mainWindow.exec();
    }
    // Every thread that could show a box has ended with the main window's server.
    platform::setMessageBoxPresenter({});
    return false;
}
