#include "app/widgets/DialogUnits.h"

#include <QFontMetrics>
#include <QString>

namespace {

constexpr const char* kTemplateFace = "MS Shell Dlg";
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Rounded like the platform's MulDiv.
int scale(int units, int base, int divisor) { return (units * base + divisor / 2) / divisor; }

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    // The average width of the 52 letters, rounded up by half a pixel, as the dialog manager measures it.
    baseX_ = (metrics.horizontalAdvance(QString::fromLatin1(kAlphabet)) / 26 + 1) / 2;
    baseY_ = metrics.height();
}

QFont DialogUnits::templateFont(int pointSize) { return QFont(kTemplateFace, pointSize); }

int DialogUnits::x(int units) const { return scale(units, baseX_, 4); }
int DialogUnits::y(int units) const { return scale(units, baseY_, 8); }
