/*
 * Builds the options dialog's retention page as a hidden label-and-field widget, laid out in
 * template dialog units. updateData moves the retention days between that field and the public
 * retention member, in either direction.
 */
#include "app/CFormView_OptionDB.h"

#include <QLabel>
#include <QLineEdit>

#include "app/DialogUnits.h"
#include "app/IntegerField.h"

namespace {

constexpr const char* kRetentionLabel = "Data retention period (days):";

}  // namespace

CFormView_OptionDB::CFormView_OptionDB(QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), edit_(new QLineEdit(this)) {
    setObjectName("dbPage");
    const QFont templateFont = DialogUnits::templateFont();
    setFont(templateFont);
    const DialogUnits units(templateFont);
    resize(units.size(320, 200));
    label_->setObjectName("retentionLabel");
    label_->setText(QString::fromUtf8(kRetentionLabel));
    // The label spans 93 units from x 7, ending at 100, and the 49-unit field starts at x 106,
    // leaving 6 units between them.
    placeLabelledField(*label_, units.rect(7, 7, 93, 8), *edit_, units.rect(106, 7, 49, 11));
    edit_->setObjectName("retentionEdit");
    hide();
}

CFormView_OptionDB::~CFormView_OptionDB() = default;

bool CFormView_OptionDB::updateData(bool fromControls) {
    if (fromControls) return readInteger(*edit_, retention);
    showInteger(*edit_, retention);
    return true;
}
