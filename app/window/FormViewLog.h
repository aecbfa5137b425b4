#pragma once

#include <QWidget>
#include <string>

#include "app/plumbing/ChangeNotice.h"
#include "log/PendingLogList.h"

class QListWidget;
class UiDispatcher;

// The "Log" tab: one line per request, oldest first, keeping the last 1000 lines plus those of the
// latest drain. Owns the pending log list that connection threads append to through requestLogged,
// which marks the view changed and returns at once: one drain on the UI thread then shows every entry
// appended since the last one. Lives on the UI thread as a child of the main window's tab control.
class FormViewLog : public QWidget {
    Q_OBJECT

public:
    static constexpr int kLineCap = 1000;

    // dispatcher carries the notifications of other threads onto the UI thread and must outlive the view.
    FormViewLog(UiDispatcher& dispatcher, QWidget* parent);
    ~FormViewLog() override = default;

    PendingLogList& pendingLogList() { return pending_; }

    // Cuts the list down to 1000 lines, then adds every pending entry's display text at the end. The
    // list is not scrolled, and it is repainted with the next paint, not forced. UI thread only.
    void drain();

    // Any thread: appends the request's entry to the pending log list, then, from another thread,
    // schedules a drain (ChangeNotice) and returns at once; on the UI thread, drains now.
    void requestLogged(const std::string& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QListWidget* list_;
    PendingLogList pending_;
    ChangeNotice changed_;
};
