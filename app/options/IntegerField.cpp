/*
 * Converts between line-edit text and signed 32-bit integers for the option pages, and places a
 * label next to its edit. parseInteger trims blanks, takes one sign and rejects any other
 * character or an out-of-range value; readInteger reports a failure with a warning box.
 */
#include "app/options/IntegerField.h"

#include <QLabel>
#include <QLineEdit>
#include <QRect>
#include <algorithm>
#include <limits>

#include "platform/MessageBox.h"

namespace {

// Only space and tab count as blanks; any other whitespace makes the text no integer.
bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

}  // namespace

std::optional<std::int32_t> parseInteger(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    bool negative = false;
    if (begin < end && (text[begin] == QLatin1Char('+') || text[begin] == QLatin1Char('-'))) {
        negative = text[begin] == QLatin1Char('-');
        ++begin;
    }
    // Empty text, blank-only text or a bare sign fails here.
    if (begin == end) return std::nullopt;
    // Accumulated as a negative number, whose range reaches the smallest 32-bit value.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        // E.g. "-2147483648" ends at kLowest and is kept as it is; "2147483648" also fits here but
        // fails after negation.
        value = value * 10 - (c.unicode() - '0');
        if (value < kLowest) return std::nullopt;
    }
    if (!negative) {
        value = -value;
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

void showInteger(QLineEdit& edit, std::int32_t value) { edit.setText(QString::number(value)); }

bool readInteger(const QLineEdit& edit, std::int32_t& value) {
    const std::optional<std::int32_t> parsed = parseInteger(edit.text());
    if (!parsed) {
        platform::messageBox(kEnterIntegerText, platform::MessageIcon::Warning);
        return false;
    }
    value = *parsed;
    return true;
}

void placeLabelledField(QLabel& label, const QRect& labelRect, QLineEdit& edit, const QRect& editRect) {
    // E.g. a label from x 7 to 99 with its edit at 106 gives a gap of 7; a label grown to 120 wide
    // ends at 126, so the edit moves 27 to the right, to x 133.
    const int gap = editRect.left() - labelRect.right();
    QRect labelPlace = labelRect;
    labelPlace.setWidth(std::max(labelRect.width(), label.sizeHint().width()));
    label.setGeometry(labelPlace);
    edit.setGeometry(editRect.translated(std::max(0, labelPlace.right() + gap - editRect.left()), 0));
}
