/*
 * Builds the options dialog's port page as a hidden widget with a label and an integer field.
 * updateData moves the port between that field and the public port member, in either direction.
 */
#include "app/CFormVIew_OptionInfo.h"

#include <QLabel>
#include <QLineEdit>

#include "app/DialogUnits.h"
#include "app/IntegerField.h"

namespace {

constexpr const char* kPortLabel = "Port";

}  // namespace

CFormVIew_OptionInfo::CFormVIew_OptionInfo(QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), edit_(new QLineEdit(this)) {
    setObjectName("infoPage");
    const QFont templateFont = DialogUnits::templateFont();
    setFont(templateFont);
    const DialogUnits units(templateFont);
    // units turns the 320 x 200 dialog-unit template size into pixels for the template font set
    // just above.
    resize(units.size(320, 200));
    edit_->setObjectName("portEdit");
    label_->setObjectName("portLabel");
    label_->setText(QString::fromUtf8(kPortLabel));
    placeLabelledField(*label_, units.rect(7, 7, 22, 8), *edit_, units.rect(37, 7, 70, 12));
    hide();
}

CFormVIew_OptionInfo::~CFormVIew_OptionInfo() = default;

bool CFormVIew_OptionInfo::updateData(bool fromControls) {
    if (fromControls) return readInteger(*edit_, port);
    showInteger(*edit_, port);
    return true;
}
