/*
 * Shows request log lines: requestLogged queues an entry and notifies changed_, whose callback on
 * the UI thread runs drain to trim the list and append every queued entry in one batch.
 */
#include "app/window/FormViewLog.h"

#include <QListWidget>
#include <QResizeEvent>
#include <string>

#include "app/widgets/UiFont.h"

FormViewLog::FormViewLog(UiDispatcher& dispatcher, QWidget* parent)
    : QWidget(parent), list_(new QListWidget(this)), changed_(dispatcher, [this] { drain(); }) {
    setObjectName("logView");
    list_->setObjectName("logList");
    list_->setFont(uiFont());
}

void FormViewLog::drain() {
    // One repaint, at the next paint, for the whole drain however many lines go and come; a hidden view
    // paints nothing.
    list_->setUpdatesEnabled(false);
    const int count = list_->count();
    // Trimming comes before the append, so a drain can leave more than kLineCap rows: 1000 shown
    // plus 300 pending gives 1300, cut back to 1000 at the next drain.
    if (count > kLineCap) list_->model()->removeRows(0, count - kLineCap);
    QStringList lines;
    for (const LogModule& entry : pending_.takeAll()) {
        const std::string text = entry.displayText();
        lines << QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
    }
    list_->addItems(lines);
    list_->setUpdatesEnabled(true);
}

void FormViewLog::requestLogged(const std::string& text) {
    pending_.append(LogModule(text));
    changed_.notify();
}

void FormViewLog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    list_->setGeometry(0, 0, event->size().width(), event->size().height());
}
