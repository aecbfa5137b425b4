#include "app/window/CTallykeepDlg.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenuBar>
#include <QResizeEvent>
#include <algorithm>
#include <system_error>

#include "app/options/CDialogOption.h"
#include "app/plumbing/Quit.h"
#include "app/plumbing/UiDispatcher.h"
#include "app/widgets/AppIcon.h"
#include "app/widgets/DialogUnits.h"
#include "app/widgets/UiFont.h"
#include "app/window/CAboutDlg.h"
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

CTallykeepDlg::CTallykeepDlg(UiDispatcher& dispatcher, UsageService& service, QWidget* parent)
    : QDialog(parent),
      dispatcher_(dispatcher),
      service_(service),
      icon_(appIcon()),
      menuBar_(new QMenuBar(this)),
      tabControl_(this),
      usageView_(dispatcher, &tabControl_),
      logView_(dispatcher, &tabControl_),
      statistics_(service.env().layout) {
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
    // Where the report went, or why it failed: in the tray, else on standard error.
    statistics_.setFeedback([this](const std::string& line) {
        if (trayIcon_.isVisible())
            trayIcon_.showMessage(text(kTitle), QString::fromLocal8Bit(line));
        else
            platform::printErrorLine(line);
    });
    initDialog();
}

CTallykeepDlg::~CTallykeepDlg() { shutDown(); }

void CTallykeepDlg::shutDown() {
    // Release every connection thread that waits on the UI thread first: stopping waits for them all.
    dispatcher_.shutDown();
    trayIcon_.hide();
    usageView_.setStore(nullptr);
    service_.stop();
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
}

void CTallykeepDlg::showService() {
    if (License* store = service_.store()) usageView_.setStore(store);
    usageView_.refresh();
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
    Option& options = service_.options();
    CDialogOption dialog(this);
    dialog.options().info->port = options.info->port;
    dialog.options().db->retentionDays = options.db->retentionDays;
    dialog.options().db->historyDays = options.db->historyDays;
    const std::int32_t oldPort = options.info->port;
    if (dialog.exec() != QDialog::Accepted) return;

    options.info->port = dialog.options().info->port;
    service_.setRetentionDays(dialog.options().db->retentionDays);
    service_.setHistoryDays(dialog.options().db->historyDays);
    options.save(service_.env().layout.optionFile());
    if (options.info->port == oldPort) return;
    if (service_.listening()) {
        endForNewPort();
        return;
    }
    // Listening failed before: try the new port now; a failure shows its box, and the next change may
    // be tried again.
    service_.listen(options.info->port);
}

void CTallykeepDlg::endForNewPort() {
    platform::messageBox(kRestartText, platform::MessageIcon::None);
    // Once the server side is down, the database is closed and every daily log write has finished.
    shutDown();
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

void startShown(UsageService& service, CTallykeepDlg& window) {
    service.open(window.requestEvents());
    window.showService();
    service.serve();
}
