/*
 * Builds the About box from a fixed template: the dialog font is set, then measured by
 * DialogUnits, so every position and size scales with it, while the icon keeps its 32-pixel size.
 */
#include "app/window/CAboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/widgets/AppIcon.h"
#include "app/widgets/DialogUnits.h"

namespace {

constexpr const char* kCaption = "Tallykeep 정보";
// The version is the project's, set once in the build.
constexpr const char* kVersionText = "Tallykeep, 버전 " TALLYKEEP_VERSION;
constexpr const char* kNoticeText = "Copyright (C) Quessel Morlun";
constexpr const char* kOkText = "확인";
constexpr int kIconPixels = 32;

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("aboutBox");
    setWindowTitle(QString::fromUtf8(kCaption));
    const QFont font = DialogUnits::templateFont();
    // Set before the children are made, so they inherit the font the units were measured from.
    setFont(font);
    const DialogUnits units(font);
    setFixedSize(units.size(170, 62));

    auto* icon = new QLabel(this);
    icon->setObjectName("aboutIcon");
    icon->setPixmap(appIcon().pixmap(kIconPixels, kIconPixels));
    // Only the position is in dialog units: with a base width of 7, x(14) = (14·7+2)/4 = 25
    // pixels.
    icon->setGeometry(QRect(units.x(14), units.y(14), kIconPixels, kIconPixels));

    auto* version = new QLabel(QString::fromUtf8(kVersionText), this);
    version->setObjectName("aboutVersion");
    version->setGeometry(units.rect(42, 14, 114, 8));

    auto* notice = new QLabel(QString::fromUtf8(kNoticeText), this);
    notice->setObjectName("aboutNotice");
    notice->setGeometry(units.rect(42, 26, 114, 8));

    auto* ok = new QPushButton(QString::fromUtf8(kOkText), this);
    ok->setObjectName("aboutOk");
    ok->setDefault(true);
    ok->setGeometry(units.rect(113, 41, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
