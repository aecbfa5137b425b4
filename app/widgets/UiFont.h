#pragma once

#include <QFont>

// The UI font description that every font object of the shell (and the options dialog) is made from:
// face "Segoe UI Emoji", a character height of 12 pixels, normal weight, nothing else set. Where the face
// is missing the system substitutes one it has. Each owner makes its own QFont from it.
QFont uiFont();
