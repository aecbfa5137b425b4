#include "app/CTallykeepApp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include "app/CommandLine.h"
#include "app/plumbing/MessageBoxPresenter.h"
#include "app/plumbing/Quit.h"
#include "app/plumbing/ShutdownSignals.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/window/CTallykeepDlg.h"
#include "platform/Console.h"
#include "platform/Env.h"
#include "platform/Environment.h"
#include "platform/InstallFolder.h"
#include "platform/SingleInstance.h"
#include "service/Host.h"

namespace {

constexpr const char* kRegistryKey = "Quessel Morlun Tallykeep";
constexpr const char* kAlreadyRunning = "Tallykeep is already running: another instance holds the lock ";

// Without a display the program still runs, with windows nobody sees. Must run before QApplication.
void useOffscreenWithoutDisplay() {
    for (const char* chosen : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (platform::environmentSet(chosen)) return;
    }
    platform::setEnvironment("QT_QPA_PLATFORM", "offscreen");
}

// Says where the database, options and logs go, so a user who set nothing can find them.
void reportInstallationFolder(const platform::Layout& layout) {
    const std::string& folder = layout.folder;
    std::string line = "Installation folder: " + (folder.empty() ? std::string("/") : folder);
    if (platform::usingDefaultInstallationFolder()) line += " (MORLUN_TALLYKEEP is not set)";
    platform::printErrorLine(line);
}

// A user who named no installation folder gets one made for them; give it the delivered statistics script,
// from the installation's data folder beside the program, so the Statistics command has something to run.
void provideStatisticsScript(const platform::Layout& layout) {
    if (!platform::usingDefaultInstallationFolder()) return;
    const QString target = QString::fromStdString(layout.statisticsScript());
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

int CTallykeepApp::initInstance(int& argc, char** argv, const ProgramOptions& options) {
    platform::SingleInstance instance(CTallykeepDlg::kTitle);
    if (instance.heldElsewhere()) {
        // Ending quietly would leave whoever started it guessing why nothing runs.
        platform::printErrorLine(kAlreadyRunning + instance.path());
        return 0;
    }
    const platform::Env env{base::Clock::system(), platform::Layout::at(platform::installationFolder()),
                            platform::TestSettings::fromEnvironment()};
    Host host("Tallykeep", env.layout);
    if (const base::Status locked = host.lockFolder(Host::LockNeed::BestEffort); !locked) {
        platform::printErrorLine(host.refusal(locked.message()));
        return 1;
    }
    reportInstallationFolder(env.layout);
    host.raiseProcessLimits();

    useOffscreenWithoutDisplay();
    QApplication application(argc, argv);
    // Closing the window only hides it; the program ends by the quit alone.
    QApplication::setQuitOnLastWindowClosed(false);
    provideStatisticsScript(env.layout);
    // Nothing is kept under it; it only names the program's settings place.
    QCoreApplication::setOrganizationName(QString::fromLatin1(kRegistryKey));

    ShutdownSignals shutdownSignals(postQuit);
    UiDispatcher dispatcher;
    // Without a display, boxes stay lines on standard error.
    if (hasRealDisplay()) {
        platform::setMessageBoxPresenter(makeMessageBoxPresenter(dispatcher));
        platform::setMessageBoxPoster(makeMessageBoxPoster(dispatcher));
    }
    int exitStatus = 0;
    {
        UsageService service(env, options.status, TALLYKEEP_VERSION);
        shutdownSignals.whenReloaded([&service] { service.reload(); });
        {
            CTallykeepDlg mainWindow(dispatcher, service);
            startShown(service, mainWindow);
            mainWindow.exec();
        }  // the window's end stops the service in its order, while the views still exist
        shutdownSignals.whenReloaded({});
        exitStatus = Host::exitStatus(service);
    }
    // Every thread that could show a box has ended with the main window's server.
    platform::setMessageBoxPresenter({});
    platform::setMessageBoxPoster({});
    return exitStatus;
}
