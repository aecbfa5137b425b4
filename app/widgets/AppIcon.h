#pragma once

#include <QIcon>

// The application icon, from the program's own resources. UI thread only.
QIcon appIcon();
