#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPoint>
#include <QSystemTrayIcon>

#include "app/widgets/TabControl.h"
#include "app/window/FormViewLog.h"
#include "app/window/FormViewUsage.h"
#include "app/window/StatisticsCommand.h"
#include "config/Option.h"
#include "server/RequestEvents.h"
#include "service/UsageService.h"

class QEventLoop;
class QMenuBar;
class UiDispatcher;

// The main window "Morlun Tallykeep": a menu bar, a tab control with the usage view and the log view,
// and the notification-area icon with its menu. It is handed the usage service and shows it: its views
// hear of requests through requestEvents(), which connection threads call. Made and run modally by the
// application object; UI thread only, apart from the events.
//
// Shutdown, in the destructor (or earlier by the exit after a port change): the dispatcher stops carrying
// calls (so no connection thread waits on the UI thread any more), the tray icon goes, the usage view lets
// go of the store, and the service is stopped while the views still exist, then the members die.
class CTallykeepDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Morlun Tallykeep";

    // dispatcher carries the views' notifications and service is what the window shows; both must outlive
    // the window.
    CTallykeepDlg(UiDispatcher& dispatcher, UsageService& service, QWidget* parent = nullptr);
    ~CTallykeepDlg() override;

    // The modal run: shows the window and handles events until the quit is posted (closing only hides
    // the window). Returns the dialog's result.
    int exec() override;
    void done(int result) override;

    // What the service's server tells the views, from connection threads.
    RequestEvents& requestEvents() { return events_; }
    // Once the service is open: the usage view shows its store.
    void showService();
    UsageService& service() { return service_; }
    Server* server() const { return service_.server(); }
    License* store() const { return service_.store(); }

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
    const Option& options() const { return service_.options(); }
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
    void shutDown();
    void hideWindow();
    int menuBarHeight() const;

    // Connection threads' news, straight to the views, which never make them wait.
    class ViewEvents : public RequestEvents {
    public:
        ViewEvents(FormViewUsage& usage, FormViewLog& log) : usage_(usage), log_(log) {}
        void requestLogged(const std::string& text) override { log_.requestLogged(text); }
        void usesChanged() override { usage_.usesChanged(); }

    private:
        FormViewUsage& usage_;
        FormViewLog& log_;
    };

    UiDispatcher& dispatcher_;
    UsageService& service_;
    QFont mainFont_;
    QIcon icon_;
    QMenuBar* menuBar_;
    TabControl tabControl_;  // before the views: it is their parent and must outlive them
    FormViewUsage usageView_;
    FormViewLog logView_;
    ViewEvents events_{usageView_, logView_};
    QWidget* currentView_ = nullptr;
    QPoint tabOrigin_;
    bool tabControlPlaced_ = false;  // layout waits until the tab origin is measured
    QMenu trayMenu_;
    QSystemTrayIcon trayIcon_;
    StatisticsCommand statistics_;
    QEventLoop* modalLoop_ = nullptr;  // set while exec runs
};

// The start-up of a service shown in its window: the service opens, the window shows the records an
// earlier run left open before any connection is accepted, then the service serves.
void startShown(UsageService& service, CTallykeepDlg& window);
