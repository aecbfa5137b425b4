#pragma once

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/plumbing/ChangeNotice.h"

class License;
class QLabel;
class QListWidget;
class QPushButton;
class UiDispatcher;

// The "License Usage" tab: one line per open usage record, sorted, and above it the number of connected
// users. Lives on the UI thread as a child of the main window's tab control, which owns it. Connection
// threads reach it only through usesChanged, which marks the view changed and returns at once; one
// refresh on the UI thread then takes in every change since the last one (ChangeNotice).
//
// Refreshed on the usage-changed notification, every 60 seconds and by "Update"; the last two purge
// stale records first. Without a store it shows "License isn't connected.".
class FormViewUsage : public QWidget {
    Q_OBJECT

public:
    // dispatcher carries the notifications of other threads onto the UI thread and must outlive the view.
    FormViewUsage(UiDispatcher& dispatcher, QWidget* parent);
    ~FormViewUsage() override;

    // Not owned; the store must stay alive while it is attached. nullptr detaches it.
    void setStore(License* store) {
        store_ = store;
        shownVersion_.reset();
    }
    License* store() const { return store_; }

    // Takes in what changed in the store since the last refresh (every line the first time) and refills the
    // label; the list stays sorted. The selected lines that are still there stay selected and the list keeps
    // its scroll position. UI thread only.
    void refresh();

    // From another thread, schedules a refresh (ChangeNotice) and returns at once; on the UI thread,
    // refreshes now.
    void usesChanged() { changed_.notify(); }

    static constexpr int kTimerPeriodMs = 60000;

signals:
    // After every refresh that read the store.
    void refreshed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The Update button and the timer tick: purge the stale records, then refresh.
    void purgeAndRefresh();
    // Puts lines, sorted, into the list, keeping what the user selected and where the list is scrolled.
    void showLines(std::vector<std::string> lines);
    // Takes the lines that came and went into the list, as showLines would the lines they make.
    void showChanges(std::vector<std::string> came, std::vector<std::string> gone);
    // Removes and inserts only the rows that differ from the sorted lines; false, with nothing done, when
    // that would take too many steps.
    bool changeInPlace(const std::vector<std::string>& lines);
    // Refills the list with the sorted lines, then selects again what is still there and scrolls back.
    void rebuild(const std::vector<std::string>& lines);

    License* store_ = nullptr;
    QLabel* label_;
    QListWidget* list_;
    std::vector<std::string>
        shown_;  // the lines list_ holds, in its order; only showLines and showChanges change either
    std::optional<std::uint64_t> shownVersion_;  // the store's version of them; none: not read yet
    QPushButton* updateButton_;
    QTimer timer_;
    ChangeNotice changed_;  // last: destroyed first, before what its refresh touches
};
