#pragma once

#include <QString>
#include <cstdint>
#include <optional>

class QLabel;
class QLineEdit;
class QRect;

// The decimal text exchange of a signed 32-bit value with an edit field, the way the dialogs' data
// exchange did it. UI thread only.

// The integer the text holds: an optional sign and decimal digits, with blanks or tabs around. Nothing
// for any other text, and for a number outside the signed 32-bit range.
std::optional<std::int32_t> parseInteger(const QString& text);

// Shows value in the edit as decimal text.
void showInteger(QLineEdit& edit, std::int32_t value);

// Reads the edit into value. When the text holds no integer, shows the box that asks for one, leaves
// value as it was and returns false.
bool readInteger(const QLineEdit& edit, std::int32_t& value);

// Places a label and the edit to its right at their template rectangles (in pixels). Where the font the
// system substituted is wider than the template's, the label grows to its text and the edit moves right by
// as much, keeping the template's gap, so no text is cut.
void placeLabelledField(QLabel& label, const QRect& labelRect, QLineEdit& edit, const QRect& editRect);

inline constexpr const char* kEnterIntegerText = "Please enter an integer.";
