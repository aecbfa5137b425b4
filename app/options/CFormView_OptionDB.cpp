/*
 * Provides the Database page. The base page's label and edit carry the retention, and a second
 * label and edit built here, one row lower, carry the history. updateData exchanges the retention
 * first and the history second.
 */
#include "app/options/CFormView_OptionDB.h"

#include <QLabel>
#include <QLineEdit>

#include "app/options/IntegerField.h"
#include "app/widgets/DialogUnits.h"

namespace {

constexpr OptionFieldPage::Template kDbTemplate = {
    "dbPage",           "retentionLabel", "Data retention period (days):",
    QRect(7, 7, 93, 8), "retentionEdit",  QRect(106, 7, 49, 11),
};
// The history's field, a row below the retention's, in dialog units.
constexpr QRect kHistoryLabelRect(7, 24, 93, 8);
constexpr QRect kHistoryEditRect(106, 24, 49, 11);

}  // namespace

CFormView_OptionDB::CFormView_OptionDB(QWidget* parent)
    : OptionFieldPage(parent, kDbTemplate), historyLabel_(new QLabel(this)), historyEdit_(new QLineEdit(this)) {
    historyLabel_->setObjectName("historyLabel");
    historyLabel_->setText("History kept (days):");
    historyEdit_->setObjectName("historyEdit");
    // Uses the same template-font units as the base page, so both rows scale alike.
    const DialogUnits units(DialogUnits::templateFont());
    const QRect& l = kHistoryLabelRect;
    const QRect& e = kHistoryEditRect;
    placeLabelledField(*historyLabel_, units.rect(l.x(), l.y(), l.width(), l.height()), *historyEdit_,
                       units.rect(e.x(), e.y(), e.width(), e.height()));
}

bool CFormView_OptionDB::updateData(bool fromControls) {
    // When the retention edit holds no integer, this returns false before the history is read, so
    // history keeps its value.
    if (!exchange(fromControls, retention)) return false;
    if (fromControls) return readInteger(*historyEdit_, history);
    showInteger(*historyEdit_, history);
    return true;
}
