#include "app/window/FormViewUsage.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "app/widgets/UiFont.h"
#include "store/License.h"

namespace {

constexpr const char* kNotConnected = "License isn't connected.";
constexpr const char* kConnectedUsers = "Connected users: ";
constexpr const char* kUpdateText = "Update";
// The most rows the list takes in or gives up one by one: beyond that, one rebuild is cheaper.
constexpr std::size_t kMostInPlace = 256;

QString displayText(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

FormViewUsage::FormViewUsage(UiDispatcher& dispatcher, QWidget* parent)
    : QWidget(parent),
      label_(new QLabel(this)),
      list_(new QListWidget(this)),
      updateButton_(new QPushButton(QString::fromLatin1(kUpdateText), this)),
      timer_(this),
      changed_(dispatcher, [this] { refresh(); }) {
    setObjectName("usageView");
    label_->setObjectName("usageLabel");
    list_->setObjectName("usageList");
    updateButton_->setObjectName("updateButton");
    timer_.setObjectName("usageTimer");
    // Sorted by refresh, once for all lines: sorting on every insertion made a refresh cost far more
    // than reading the records.
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setUniformItemSizes(true);  // one line each: the layout need not measure every item

    const QFont font = uiFont();
    list_->setFont(font);
    updateButton_->setFont(font);
    label_->setFont(font);

    connect(updateButton_, &QPushButton::clicked, this, &FormViewUsage::purgeAndRefresh);
    connect(&timer_, &QTimer::timeout, this, &FormViewUsage::purgeAndRefresh);
    timer_.start(kTimerPeriodMs);
}

FormViewUsage::~FormViewUsage() {
    timer_.stop();
    store_ = nullptr;
}

void FormViewUsage::refresh() {
    if (store_ == nullptr) {
        label_->setText(QString::fromLatin1(kNotConnected));
        return;
    }
    // Only what changed since the last refresh: with tens of thousands of open records, reading and sorting
    // every line ten times a second held the requests up.
    OpenUses::LineChanges changes = store_->openUseChangesSince(shownVersion_);
    shownVersion_ = changes.version;
    if (changes.whole) {
        showLines(std::move(changes.came));
    } else {
        showChanges(std::move(changes.came), std::move(changes.gone));
    }
    label_->setText(QString::fromLatin1(kConnectedUsers) + QString::number(store_->clientCount()));
    emit refreshed();
}

void FormViewUsage::showLines(std::vector<std::string> lines) {
    // Sorted by their bytes, as the registry orders client names: for the ASCII names clients send the
    // order a sorted list control had, and cheaper than comparing display texts.
    std::sort(lines.begin(), lines.end());
    if (lines == shown_) return;  // nothing to redo, and selection and scroll stay as they are
    list_->setUpdatesEnabled(false);
    if (!changeInPlace(lines)) rebuild(lines);
    shown_ = std::move(lines);
    list_->setUpdatesEnabled(true);
}

void FormViewUsage::showChanges(std::vector<std::string> came, std::vector<std::string> gone) {
    std::sort(came.begin(), came.end());
    std::sort(gone.begin(), gone.end());
    // A line that went and came again (or came and went) stays as it was.
    std::vector<std::string> comes;
    std::vector<std::string> goes;
    std::set_difference(came.begin(), came.end(), gone.begin(), gone.end(), std::back_inserter(comes));
    std::set_difference(gone.begin(), gone.end(), came.begin(), came.end(), std::back_inserter(goes));
    if (comes.empty() && goes.empty()) return;
    // Lines that went without being shown mean the list is not what the store had: it starts over.
    if (!std::includes(shown_.begin(), shown_.end(), goes.begin(), goes.end())) {
        shownVersion_.reset();
        return refresh();
    }
    // One walk of the shown lines: the rows that stay keep their items, so the list control itself keeps the
    // selection and the scroll position, as in changeInPlace.
    const bool inPlace = comes.size() + goes.size() <= kMostInPlace;
    std::vector<std::string> lines;
    lines.reserve(shown_.size() + comes.size());
    list_->setUpdatesEnabled(false);
    std::size_t c = 0;
    std::size_t g = 0;
    for (std::size_t i = 0; i < shown_.size() || c < comes.size();) {
        QStringList come;
        while (c < comes.size() && (i == shown_.size() || comes[c] < shown_[i])) {
            if (inPlace) come << displayText(comes[c]);
            lines.push_back(std::move(comes[c++]));
        }
        if (!come.isEmpty()) {
            list_->insertItems(static_cast<int>(lines.size()) - static_cast<int>(come.size()), come);
            continue;
        }
        int gone = 0;
        while (i < shown_.size() && g < goes.size() && goes[g] == shown_[i]) ++g, ++i, ++gone;
        if (gone > 0) {
            if (inPlace) list_->model()->removeRows(static_cast<int>(lines.size()), gone);
            continue;
        }
        if (i < shown_.size()) lines.push_back(std::move(shown_[i++]));
    }
    if (!inPlace) rebuild(lines);
    shown_ = std::move(lines);
    list_->setUpdatesEnabled(true);
}

bool FormViewUsage::changeInPlace(const std::vector<std::string>& lines) {
    // A merge of the two sorted lists, first only counting what goes and comes. Rows that stay keep their
    // items, so the list control itself keeps the selection and the scroll position.
    const std::vector<std::string>& old = shown_;
    std::size_t steps = 0;
    for (std::size_t i = 0, j = 0; (i < old.size() || j < lines.size()) && steps <= kMostInPlace;) {
        if (j == lines.size() || (i < old.size() && old[i] < lines[j])) {
            ++i, ++steps;
        } else if (i == old.size() || lines[j] < old[i]) {
            ++j, ++steps;
        } else {
            ++i, ++j;
        }
    }
    if (steps > kMostInPlace) return false;

    int row = 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < old.size() || j < lines.size()) {
        std::size_t gone = 0;
        while (i + gone < old.size() && (j == lines.size() || old[i + gone] < lines[j])) ++gone;
        if (gone > 0) {
            list_->model()->removeRows(row, static_cast<int>(gone));
            i += gone;
            continue;
        }
        QStringList come;
        while (j < lines.size() && (i == old.size() || lines[j] < old[i])) come << displayText(lines[j++]);
        if (!come.isEmpty()) {
            list_->insertItems(row, come);
            row += static_cast<int>(come.size());
            continue;
        }
        ++row, ++i, ++j;  // the same line on both sides
    }
    return true;
}

void FormViewUsage::rebuild(const std::vector<std::string>& lines) {
    QStringList selected;
    for (const QListWidgetItem* item : list_->selectedItems()) selected << item->text();
    const QString currentText = list_->currentItem() != nullptr ? list_->currentItem()->text() : QString();
    QScrollBar* scroll = list_->verticalScrollBar();
    const int scrolledTo = scroll->value();

    QStringList texts;
    texts.reserve(static_cast<qsizetype>(lines.size()));
    for (const std::string& line : lines) texts << displayText(line);
    list_->clear();
    list_->addItems(texts);
    if (!selected.isEmpty() || !currentText.isNull()) {
        selected.sort();
        QItemSelection selection;
        for (int row = 0; row < list_->count(); ++row) {
            const QString& text = texts[row];
            if (std::binary_search(selected.cbegin(), selected.cend(), text)) {
                const QModelIndex index = list_->model()->index(row, 0);
                selection.select(index, index);
            }
            if (text == currentText) {
                list_->selectionModel()->setCurrentIndex(list_->model()->index(row, 0), QItemSelectionModel::NoUpdate);
            }
        }
        list_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    list_->doItemsLayout();  // lay the items out now, so the scroll range is there to restore into
    scroll->setValue(scrolledTo);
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
    list_->setGeometry(0, 34, cx, cy - 78);
    updateButton_->setGeometry(cx - 60, cy - 34, 60, 24);
}
