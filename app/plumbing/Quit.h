#pragma once

// Posts the quit: when the UI thread next handles events, every event loop it runs ends, the modal
// ones of message boxes and dialogs as well as the main window's, and none runs again. The main window's
// modal run then returns and the program ends. UI thread only.
void postQuit();
