/*
 * Shows the daily log as a list. Other threads post kLogChanged through sendMessage, and the
 * drain, run through the dispatcher, moves every pending entry into the list.
 */
#include "app/FormViewLog.h"

#include <QListWidget>
#include <QResizeEvent>
#include <string>

#include "app/UiDispatcher.h"
#include "app/UiFont.h"

FormViewLog::FormViewLog(UiDispatcher& dispatcher, QWidget* parent)
    : QWidget(parent), dispatcher_(dispatcher), list_(new QListWidget(this)) {
    setObjectName("logView");
    list_->setObjectName("logList");
    list_->setFont(uiFont());
}

void FormViewLog::drain() {
    // One repaint for the whole drain, however many lines go and come.
    list_->setUpdatesEnabled(false);
    const int count = list_->count();
    // Trimming comes before appending. With kLineCap + 3 rows, rows 0 to 2, the oldest, go. The
    // list may then exceed the cap by this drain's additions until the next drain.
    if (count > kLineCap) list_->model()->removeRows(0, count - kLineCap);
    for (const LogModule& entry : pending_.takeAll()) {
        const std::string text = entry.displayText();
        list_->addItem(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
    }
    list_->setUpdatesEnabled(true);
    list_->viewport()->repaint();
}

std::intptr_t FormViewLog::sendMessage(unsigned message, std::uintptr_t, std::intptr_t) {
    if (message != platform::kLogChanged) return 0;
    dispatcher_.call([this] { drain(); });
    return 0;
}

void FormViewLog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    list_->setGeometry(0, 0, event->size().width(), event->size().height());
}
