#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// Turns the dialog units of a window template into pixels, the way the Windows dialog manager did:
// x · (average character width) / 4 and y · (character height) / 8 of the template's font. The base
// units are measured once, when the converter is made.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& templateFont);

    // The dialog templates' font, "MS Shell Dlg" (the system substitutes it): 9 points for the windows and
    // their pages, 8 points for the options dialog's own template.
    static constexpr int kWindowPointSize = 9;
    static constexpr int kOptionDialogPointSize = 8;
    static QFont templateFont(int pointSize = kWindowPointSize);

    int x(int units) const;
    int y(int units) const;
    QSize size(int cx, int cy) const { return {x(cx), y(cy)}; }
    QRect rect(int left, int top, int cx, int cy) const { return {x(left), y(top), x(cx), y(cy)}; }

private:
    int baseX_;
    int baseY_;
};
