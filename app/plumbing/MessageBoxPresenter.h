#pragma once

#include "platform/MessageBox.h"

class UiDispatcher;

// The presenter for a real display: a modal QMessageBox with an OK button on the UI thread. A caller on
// another thread waits until the box is dismissed; once the dispatcher shuts down, callers return at
// once without a box. dispatcher must outlive the presenter's installation.
platform::MessageBoxPresenter makeMessageBoxPresenter(UiDispatcher& dispatcher);

// The poster for a real display: the same box, queued for the UI thread; the caller returns at once, and the
// box's dismissal is reported once it was closed (or at once, when the dispatcher no longer takes work).
// dispatcher must outlive the poster's installation.
platform::MessageBoxPoster makeMessageBoxPoster(UiDispatcher& dispatcher);
