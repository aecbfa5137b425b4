/*
 * Makes a new QFont on each call: fixed face, 12-pixel height, normal weight.
 */
#include "app/widgets/UiFont.h"

namespace {

constexpr const char* kUiFontFace = "Segoe UI Emoji";
constexpr int kUiFontPixelHeight = 12;

}  // namespace

QFont uiFont() {
    QFont font(kUiFontFace);
    font.setPixelSize(kUiFontPixelHeight);
    font.setWeight(QFont::Normal);
    return font;
}
