/*
 * Builds one option page from a template. The page and its two controls are named, sized in dialog
 * units of the template font, and placed so that the label's text fits. exchange then moves the
 * single value between the edit and the caller, in either direction.
 */
#include "app/options/OptionFieldPage.h"

#include <QLabel>
#include <QLineEdit>

#include "app/widgets/DialogUnits.h"
#include "app/options/IntegerField.h"

namespace {

constexpr int kPageWidthDlu = 320;
constexpr int kPageHeightDlu = 200;

}  // namespace

OptionFieldPage::OptionFieldPage(QWidget* parent, const Template& layout)
    : QWidget(parent), label_(new QLabel(this)), edit_(new QLineEdit(this)) {
    setObjectName(layout.pageName);
    const QFont templateFont = DialogUnits::templateFont();
    setFont(templateFont);
    const DialogUnits units(templateFont);
    // 320 x 200 dialog units; the dialog's layOut later gives the page its real geometry.
    resize(units.size(kPageWidthDlu, kPageHeightDlu));
    label_->setObjectName(layout.labelName);
    label_->setText(QString::fromUtf8(layout.labelText));
    edit_->setObjectName(layout.editName);
    const QRect& l = layout.labelRect;
    const QRect& e = layout.editRect;
    placeLabelledField(*label_, units.rect(l.x(), l.y(), l.width(), l.height()), *edit_,
                       units.rect(e.x(), e.y(), e.width(), e.height()));
    hide();
}

OptionFieldPage::~OptionFieldPage() = default;

bool OptionFieldPage::exchange(bool fromControls, std::int32_t& value) {
    if (fromControls) return readInteger(*edit_, value);
    showInteger(*edit_, value);
    return true;
}
