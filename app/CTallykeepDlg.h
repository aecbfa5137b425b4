#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPoint>
#include <QSystemTrayIcon>

#include "app/FormViewLog.h"
#include "app/FormViewUsage.h"
#include "app/StatisticsCommand.h"
#include "app/TabControl.h"
#include "config/Option.h"
#include "server/ServerHost.h"
#include "status/StatusService.h"

class QEventLoop;
class QMenuBar;
class UiDispatcher;

// The main window "Morlun Tallykeep": a menu bar, a tab control with the usage view and the log view,
// and the notification-area icon with its menu. Its construction sets up and starts the usage server;
// its destruction stops it. Made and run modally by the application object; UI thread only, apart from
// pendingLogList, which connection threads call.
//
// Shutdown, in the destructor: the dispatcher stops carrying calls (so no connection thread waits on the
// UI thread any more), the tray icon goes, stopServer waits for the accept thread and every connection
// thread while the views still exist, then the members die.
class CTallykeepDlg : public QDialog, public ServerHost {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Morlun Tallykeep";

    // dispatcher carries the views' notifications; it must outlive the window. With status, the status
    // listener serves beside the usage server.
    explicit CTallykeepDlg(UiDispatcher& dispatcher, std::optional<StatusOptions> status = std::nullopt,
                           QWidget* parent = nullptr);
    ~CTallykeepDlg() override;

    // The modal run: shows the window and handles events until the quit is posted (closing only hides
    // the window). Returns the dialog's result.
    int exec() override;
    void done(int result) override;

    // The server start-up sequence; run once by the construction.
    void setUpServer();

    // For connection threads: the log view's pending log list.
    PendingLogList* pendingLogList() override { return &logView_.pendingLogList(); }

    // Where a view lies in a tab control client area of the given size.
    static QRect viewRect(const QSize& tabClient);

    TabControl& tabControl() { return tabControl_; }
    FormViewUsage& usageView() { return usageView_; }
    FormViewLog& logView() { return logView_; }
    QWidget* currentView() const { return currentView_; }
    // The tab control's top-left corner in client coordinates (below the menu bar).
    QPoint tabOrigin() const { return tabOrigin_; }
    // The client area: the window below its menu bar.
    QSize clientSize() const;
    const Option& options() const { return options_; }
    StatisticsCommand& statistics() { return statistics_; }

    // "&Option": runs the options dialog and applies an OK: the retention at once, the options file, and
    // a changed port by starting the server on it or, while it listens, by the restart box and the end.
    void optionCommand();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void initDialog();
    void buildMenuBar();
    void addTrayIcon();
    void onTabChanged(int index);
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void showAbout();
    // Tells the user to restart, stops the server and ends the process with 0.
    void endForNewPort();
    // The shutdown order of the destructor, also taken by the exit after a port change. Safe to repeat.
    void shutDownServerSide();
    void hideWindow();
    int menuBarHeight() const;

    UiDispatcher& dispatcher_;
    QFont mainFont_;
    QIcon icon_;
    QMenuBar* menuBar_;
    TabControl tabControl_;  // before the views: it is their parent and must outlive them
    FormViewUsage usageView_;
    FormViewLog logView_;
    QWidget* currentView_ = nullptr;
    QPoint tabOrigin_;
    bool tabControlPlaced_ = false;  // layout waits until the tab origin is measured
    Option options_;
    QMenu trayMenu_;
    QSystemTrayIcon trayIcon_;
    StatisticsCommand statistics_;
    QEventLoop* modalLoop_ = nullptr;  // set while exec runs
    StatusService status_;
};
