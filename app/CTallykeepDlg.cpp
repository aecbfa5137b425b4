#include "app/CTallykeepDlg.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenuBar>
#include <QResizeEvent>
#include <algorithm>
#include <system_error>

#include "app/AppIcon.h"
#include "app/CAboutDlg.h"
#include "app/CDialogOption.h"
#include "app/DialogUnits.h"
#include "app/Quit.h"
#include "app/UiDispatcher.h"
#include "app/UiFont.h"
#include "platform/Console.h"
#include "platform/ExitProcess.h"
#include "platform/MessageBox.h"
#include "server/Server.h"

namespace {

constexpr const char* kUsageTab = "License Usage";
constexpr const char* kLogTab = "Log";
constexpr const char* kToolMenu = "&Tool";
constexpr const char* kOptionItem = "&Option";
constexpr const char* kStatisticsItem = "&Statistics";
constexpr const char* kAboutItem = "Tallykeep 정보(&A)...";
constexpr const char* kShowItem = "Show application";
constexpr const char* kTrayAboutItem = "About";
constexpr const char* kExitItem = "Exit";
constexpr const char* kPurgeWorkerFailed = "Failed to start the purge worker: ";
constexpr const char* kRestartText =
    "You changed the port number.\n"
    "You should restart this program(Morlun Tallykeep).";

constexpr int kUsageTabIndex = 0;
constexpr int kLogTabIndex = 1;

// The window template: a 320 x 200 client area with the tab control at (7, 7), 306 x 186.
constexpr int kClientWidthDlu = 320;
constexpr int kClientHeightDlu = 200;
constexpr int kTabLeftDlu = 7;
constexpr int kTabTopDlu = 7;
constexpr int kTabWidthDlu = 306;
constexpr int kTabHeightDlu = 186;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

CTallykeepDlg::CTallykeepDlg(UiDispatcher& dispatcher, std::optional<StatusOptions> status, QWidget* parent)
    : QDialog(parent),
      dispatcher_(dispatcher),
      icon_(appIcon()),
      menuBar_(new QMenuBar(this)),
      tabControl_(this),
      usageView_(dispatcher, &tabControl_),
      logView_(dispatcher, &tabControl_),
      status_(std::move(status), TALLYKEEP_VERSION) {
    setObjectName("mainWindow");
    setWindowTitle(text(kTitle));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    const QFont templateFont = DialogUnits::templateFont();
    setFont(templateFont);
    const DialogUnits units(templateFont);
    buildMenuBar();
    resize(units.x(kClientWidthDlu), menuBarHeight() + units.y(kClientHeightDlu));
    tabControl_.setGeometry(units.x(kTabLeftDlu), menuBarHeight() + units.y(kTabTopDlu), units.x(kTabWidthDlu),
                            units.y(kTabHeightDlu));
    addTrayIcon();
    initDialog();
}

CTallykeepDlg::~CTallykeepDlg() { shutDownServerSide(); }

void CTallykeepDlg::shutDownServerSide() {
    // Release every connection thread that waits on the UI thread first: stopServer waits for them all.
    dispatcher_.shutDown();
    status_.stop();
    trayIcon_.hide();
    usageView_.setStore(nullptr);
    stopServer();
}

void CTallykeepDlg::buildMenuBar() {
    menuBar_->setObjectName("menuBar");
    menuBar_->setNativeMenuBar(false);
    QMenu* tool = menuBar_->addMenu(text(kToolMenu));
    tool->setObjectName("toolMenu");
    tool->addAction(text(kOptionItem), this, [this] { optionCommand(); })->setObjectName("optionAction");
    tool->addAction(text(kStatisticsItem), this, [this] { statistics_.run(); })->setObjectName("statisticsAction");
}

void CTallykeepDlg::addTrayIcon() {
    trayIcon_.setObjectName("trayIcon");
    trayMenu_.setObjectName("trayMenu");
    trayMenu_.addAction(text(kShowItem), this, [this] { show(); })->setObjectName("showApplicationAction");
    trayMenu_.addAction(text(kTrayAboutItem), this, [this] { showAbout(); })->setObjectName("trayAboutAction");
    trayMenu_.addSeparator();
    trayMenu_.addAction(text(kExitItem), this, [] { postQuit(); })->setObjectName("exitAction");
    trayIcon_.setIcon(icon_);
    trayIcon_.setToolTip(text(kTitle));
    trayIcon_.setContextMenu(&trayMenu_);
    connect(&trayIcon_, &QSystemTrayIcon::activated, this, &CTallykeepDlg::onTrayActivated);
    // The offscreen platform never has a notification area; asking it for one only prints a warning.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) trayIcon_.show();
}

void CTallykeepDlg::initDialog() {
    // The About entry closes the Tool menu, after a separator (there is no system menu to extend here).
    QMenu* tool = menuBar_->findChild<QMenu*>("toolMenu");
    tool->addSeparator();
    tool->addAction(text(kAboutItem), this, [this] { showAbout(); })->setObjectName("aboutAction");

    setWindowIcon(icon_);

    tabOrigin_ = tabControl_.pos() - QPoint(0, menuBarHeight());
    tabControlPlaced_ = true;
    const QSize tabClient = tabControl_.size();

    usageView_.setGeometry(viewRect(tabClient));
    usageView_.show();
    currentView_ = &usageView_;
    logView_.setGeometry(viewRect(tabClient));
    logView_.hide();

    mainFont_ = uiFont();
    tabControl_.insertItem(kUsageTabIndex, text(kUsageTab));
    tabControl_.insertItem(kLogTabIndex, text(kLogTab));
    connect(&tabControl_, &TabControl::selectionChanged, this, &CTallykeepDlg::onTabChanged);

    tabControl_.setFont(mainFont_);
    usageView_.setFont(mainFont_);
    logView_.setFont(mainFont_);

    setUpServer();

    if (License* store = usageView_.store()) {
        store->purgeStale();
        usageView_.refresh();
    }
}

void CTallykeepDlg::setUpServer() {
    options_.load(Option::defaultPath());
    Server& server = createServer();
    server.setUsageViewWindow(&usageView_);
    server.setLogViewWindow(&logView_);
    server.store().setRetentionDays(options_.db->retentionDays);
    server.setMainWindow(this);
    if (!server.store().purgeStarted()) {
        try {
            server.store().startPurgeWorker();
        } catch (const std::system_error& error) {
            platform::printErrorLine(kPurgeWorkerFailed + std::string(error.what()));  // serve on without it
        }
    }
    usageView_.setStore(&server.store());
    // Shows the records an earlier run left open (the store loaded them with the registry).
    server.usageViewWindow()->sendMessage(platform::kUsageChanged, 0, 0);
    status_.attach(server);
    startServer(options_.info->port);
    status_.start(*this);
}

int CTallykeepDlg::exec() {
    // Not QDialog::exec: that run ends when the window is hidden, and closing only hides this window.
    show();
    QEventLoop loop;
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    modalLoop_ = nullptr;
    return result();
}

void CTallykeepDlg::done(int result) {
    setResult(result);
    if (modalLoop_ != nullptr) modalLoop_->exit();
}

QRect CTallykeepDlg::viewRect(const QSize& tabClient) {
    return {5, 27, tabClient.width() - 10, tabClient.height() - 32};
}

QSize CTallykeepDlg::clientSize() const { return {width(), height() - menuBarHeight()}; }

int CTallykeepDlg::menuBarHeight() const { return menuBar_->sizeHint().height(); }

void CTallykeepDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int top = menuBarHeight();
    menuBar_->setGeometry(0, 0, width(), top);
    if (!tabControlPlaced_) return;
    const QSize client = clientSize();
    // Keeps the right and bottom margins equal to the left and top ones.
    tabControl_.setGeometry(tabOrigin_.x(), top + tabOrigin_.y(), std::max(0, client.width() - 2 * tabOrigin_.x()),
                            std::max(0, client.height() - 2 * tabOrigin_.y()));
    if (currentView_ != nullptr) currentView_->setGeometry(viewRect(tabControl_.size()));
}

void CTallykeepDlg::onTabChanged(int index) {
    if (currentView_ != nullptr) {
        currentView_->hide();
        currentView_ = nullptr;
    }
    QWidget* chosen = nullptr;
    if (index == kUsageTabIndex) chosen = &usageView_;
    if (index == kLogTabIndex) chosen = &logView_;
    if (chosen == nullptr) return;
    currentView_ = chosen;
    chosen->setGeometry(viewRect(tabControl_.size()));
    chosen->show();
}

void CTallykeepDlg::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // The context menu (right button) is shown by QSystemTrayIcon itself.
    if (reason != QSystemTrayIcon::DoubleClick) return;
    show();
    raise();
    activateWindow();
}

void CTallykeepDlg::showAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CTallykeepDlg::optionCommand() {
    CDialogOption dialog(this);
    dialog.options().info->port = options_.info->port;
    dialog.options().db->retentionDays = options_.db->retentionDays;
    const std::int32_t oldPort = options_.info->port;
    if (dialog.exec() != QDialog::Accepted) return;

    options_.info->port = dialog.options().info->port;
    options_.db->retentionDays = dialog.options().db->retentionDays;
    if (Server* running = server()) running->store().setRetentionDays(options_.db->retentionDays);
    options_.save(Option::defaultPath());
    if (options_.info->port == oldPort) return;
    if (server() != nullptr && server()->listening()) {
        endForNewPort();
        return;
    }
    // Listening failed before: try the new port now; a failure shows its box, and the next change may
    // be tried again.
    startServer(options_.info->port);
}

void CTallykeepDlg::endForNewPort() {
    platform::messageBox(kRestartText, platform::MessageIcon::None);
    // Once the server side is down, the database is closed and every daily log write has finished.
    shutDownServerSide();
    platform::exitProcess(0);
    // Only a test's replacement of the exit comes back; the window then stays without a server.
}

void CTallykeepDlg::hideWindow() {
    // Without a notification area the hidden window could never come back: minimise it instead.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

void CTallykeepDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    hideWindow();
}

void CTallykeepDlg::reject() {
    // Escape would end the modal run and with it the server; it closes the window like the close box.
    hideWindow();
}
