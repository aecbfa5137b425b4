/*
 * Builds the options dialog: a page list, two option pages and OK/Cancel, sized in dialog units of
 * the template font. The pages are filled from options_ on the first show, because the caller sets
 * the options between construction and the modal run. Later resizes lay the list and pages out in
 * pixels. Choosing a list row shows the page stored in that item's user data and hides the
 * previous one. OK reads both pages back into options_ before accepting.
 */
#include "app/options/CDialogOption.h"

#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <algorithm>

#include "app/widgets/DialogUnits.h"
#include "app/widgets/UiFont.h"

namespace {

constexpr const char* kCaption = "Option";
constexpr const char* kInformationEntry = "Information";
constexpr const char* kDatabaseEntry = "Database";
constexpr const char* kOkText = "OK";
constexpr const char* kCancelText = "Cancel";

constexpr int kInformationIndex = 0;
constexpr int kDatabaseIndex = 1;
// Replaces a retention read back as negative in accept, as OptionDB::kDefaultHistoryDays does for
// the history.
constexpr std::int32_t kRetentionForNegative = OptionDB::kDefaultRetentionDays;

// Pixel layout: the list 120 wide, the pages from x = 130, a 34-pixel strip left for the buttons.
constexpr int kListWidth = 120;
// layOut puts the pages at this x, 10 pixels to the right of the 120-wide list.
constexpr int kPageLeft = 130;
// Height kept free below the list and pages; e.g. a dialog 400 pixels high gives them 366.
constexpr int kButtonStrip = 34;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

CDialogOption::CDialogOption(QWidget* parent)
    : QDialog(parent),
      infoPage_(this),
      dbPage_(this),
      pageList_(new QListWidget(this)),
      okButton_(new QPushButton(text(kOkText), this)),
      cancelButton_(new QPushButton(text(kCancelText), this)) {
    setObjectName("optionDialog");
    setWindowTitle(text(kCaption));
    // A modal frame with caption and close box; no sizing border.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const QFont templateFont = DialogUnits::templateFont(DialogUnits::kOptionDialogPointSize);
    setFont(templateFont);
    const DialogUnits units(templateFont);
    // Fixed size: 309 x 176 dialog units, scaled by the template font's metrics, so the frame has
    // no sizing border.
    setFixedSize(units.size(309, 176));

    okButton_->setObjectName("okButton");
    okButton_->setGeometry(units.rect(198, 155, 50, 14));
    // OK is the default button, so Enter accepts; Cancel is kept from becoming the default when it
    // takes the focus.
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &CDialogOption::accept);
    cancelButton_->setObjectName("cancelButton");
    cancelButton_->setGeometry(units.rect(252, 155, 50, 14));
    cancelButton_->setAutoDefault(false);
    connect(cancelButton_, &QPushButton::clicked, this, &CDialogOption::reject);
    pageList_->setObjectName("pageList");
    pageList_->setGeometry(units.rect(7, 7, 56, 142));
    pageList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pageList_->setSortingEnabled(false);
    // Tab order of the template: the buttons first, then the list (the pages' fields follow).
    setTabOrder(okButton_, cancelButton_);
    setTabOrder(cancelButton_, pageList_);
}

CDialogOption::~CDialogOption() = default;

void CDialogOption::showEvent(QShowEvent* event) {
    // The guard makes sure items and connections are added only once, even if the dialog is shown
    // again.
    if (!initialised_) {
        initialised_ = true;
        initDialog();
    }
    QDialog::showEvent(event);
}

void CDialogOption::initDialog() {
    pageList_->addItem(text(kInformationEntry));
    pageList_->addItem(text(kDatabaseEntry));
    pageList_->setCurrentRow(kInformationIndex);

    // Zero geometry until the layOut call at the end of initDialog gives the pages their real
    // place.
    infoPage_.setGeometry(0, 0, 0, 0);
    infoPage_.show();
    dbPage_.setGeometry(0, 0, 0, 0);
    dbPage_.hide();

    // Each item keeps its page in Qt::UserRole, so onPageSelected maps a row to its page without
    // relying on the index constants.
    currentPage_ = &infoPage_;
    pageList_->item(kInformationIndex)->setData(Qt::UserRole, QVariant::fromValue<QWidget*>(&infoPage_));
    pageList_->item(kDatabaseIndex)->setData(Qt::UserRole, QVariant::fromValue<QWidget*>(&dbPage_));
    // Only the user's choices switch pages, not the selection made above.
    connect(pageList_, &QListWidget::currentRowChanged, this, &CDialogOption::onPageSelected);

    // The UI font replaces the template font on the list and buttons only; the pages keep theirs.
    font_ = uiFont();
    pageList_->setFont(font_);
    okButton_->setFont(font_);
    cancelButton_->setFont(font_);

    // Copied into the page fields and shown; updateData(false) only writes the edits and always
    // succeeds.
    infoPage_.port = options_.info->port;
    infoPage_.updateData(false);
    // A negative stored day count is shown as 0.
    dbPage_.retention = std::max(options_.db->retentionDays, 0);
    dbPage_.history = std::max(options_.db->historyDays, 0);
    dbPage_.updateData(false);

    // Lays out for the current size, as resizeEvent does later.
    layOut(width(), height());
}

void CDialogOption::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    layOut(event->size().width(), event->size().height());
}

void CDialogOption::layOut(int cx, int cy) {
    // Clamped so a dialog lower than 34 or narrower than 130 pixels gives empty rather than
    // negative sizes; e.g. 400 x 300 gives a 120 x 266 list and pages at x 130, 270 wide.
    const int height = std::max(0, cy - kButtonStrip);
    const QRect page(kPageLeft, 0, std::max(0, cx - kPageLeft), height);
    pageList_->setGeometry(0, 0, kListWidth, height);
    infoPage_.setGeometry(page);
    dbPage_.setGeometry(page);
}

void CDialogOption::onPageSelected(int index) {
    // Hides the page shown before, then shows the chosen row's; an index with no item, such as -1,
    // leaves no page shown.
    if (currentPage_ != nullptr) currentPage_->hide();
    QListWidgetItem* item = pageList_->item(index);
    currentPage_ = item != nullptr ? item->data(Qt::UserRole).value<QWidget*>() : nullptr;
    if (currentPage_ != nullptr) currentPage_->show();
}

void CDialogOption::accept() {
    // Neither transfer is checked: a field without an integer keeps the value it was shown with.
    infoPage_.updateData(true);
    options_.info->port = infoPage_.port;
    dbPage_.updateData(true);
    // A negative entry falls back to the default rather than being stored.
    options_.db->retentionDays = dbPage_.retention >= 0 ? dbPage_.retention : kRetentionForNegative;
    options_.db->historyDays = dbPage_.history >= 0 ? dbPage_.history : OptionDB::kDefaultHistoryDays;
    QDialog::accept();
}
