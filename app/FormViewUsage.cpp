/*
 * Shows the open license uses and the count of connected clients for the store set on it. It
 * refreshes on kUsageChanged through the dispatcher, on the Update button and on the periodic
 * timer; the last two purge stale records first.
 */
#include "app/FormViewUsage.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <string>
#include <vector>

#include "app/UiDispatcher.h"
#include "app/UiFont.h"
#include "store/License.h"

namespace {

constexpr const char* kNotConnected = "License isn't connected.";
constexpr const char* kConnectedUsers = "Connected users: ";
constexpr const char* kUpdateText = "Update";

QString displayText(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

FormViewUsage::FormViewUsage(UiDispatcher& dispatcher, QWidget* parent)
    : QWidget(parent),
      dispatcher_(dispatcher),
      label_(new QLabel(this)),
      list_(new QListWidget(this)),
      updateButton_(new QPushButton(QString::fromLatin1(kUpdateText), this)),
      timer_(this) {
    setObjectName("usageView");
    label_->setObjectName("usageLabel");
    list_->setObjectName("usageList");
    updateButton_->setObjectName("updateButton");
    timer_.setObjectName("usageTimer");
    // Sorting makes the list's order independent of the order in which the store returns its
    // lines.
    list_->setSortingEnabled(true);

    const QFont font = uiFont();
    list_->setFont(font);
    updateButton_->setFont(font);
    label_->setFont(font);
    label_->setText(labelText_);  // the label starts empty, until the first refresh

    connect(updateButton_, &QPushButton::clicked, this, &FormViewUsage::purgeAndRefresh);
    connect(&timer_, &QTimer::timeout, this, &FormViewUsage::purgeAndRefresh);
    timer_.start(kTimerPeriodMs);
}

FormViewUsage::~FormViewUsage() {
    // The timer stops first, so no timeout reaches purgeAndRefresh while the view is being torn
    // down.
    timer_.stop();
    store_ = nullptr;
}

void FormViewUsage::refresh() {
    // Without a store, the list keeps what it showed before and only the label changes.
    if (store_ == nullptr) {
        labelText_ = QString::fromLatin1(kNotConnected);
    } else {
        // Runs before listClients, so the client count below reads the registry this call just
        // rebuilt.
        const std::vector<std::string> lines = store_->listOpenUses();  // also rebuilds the client registry
        const std::vector<std::string> clients = store_->listClients();
        labelText_ = QString::fromLatin1(kConnectedUsers) + QString::number(clients.size());
        list_->clear();
        // More registered clients than listed lines means the listing failed: show who is registered.
        const std::vector<std::string>& shown = clients.size() > lines.size() ? clients : lines;
        for (const std::string& entry : shown) list_->addItem(displayText(entry));
    }
    label_->setText(labelText_);
}

std::intptr_t FormViewUsage::sendMessage(unsigned message, std::uintptr_t, std::intptr_t) {
    if (message != platform::kUsageChanged) return 0;
    dispatcher_.call([this] { refresh(); });
    return 0;
}

void FormViewUsage::purgeAndRefresh() {
    if (store_ == nullptr) return;
    store_->purgeStale();
    refresh();
}

void FormViewUsage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int cx = event->size().width();
    const int cy = event->size().height();
    label_->setGeometry(0, 10, cx, 24);
    // With a height of 300, the list runs from 34 to 256 and the 60 x 24 button from 266 to 290,
    // keeping 10 pixels between them and below.
    list_->setGeometry(0, 34, cx, cy - 78);
    updateButton_->setGeometry(cx - 60, cy - 34, 60, 24);
}
