#pragma once

#include <functional>
#include <string>

namespace platform {

enum class MessageIcon { None, Warning, Error };

// Shows a modal message box with an OK button and returns once it is dismissed. Any thread may call it.
// Until a presenter is installed (no display, tests) the text goes to standard error as one line.
void messageBox(const std::string& text, MessageIcon icon);

// The program installs the presenter that shows real boxes; an empty function restores standard error.
using MessageBoxPresenter = std::function<void(const std::string& text, MessageIcon icon)>;
void setMessageBoxPresenter(MessageBoxPresenter presenter);

// The line written to standard error for a box: its line feeds become blanks.
std::string messageBoxLine(const std::string& text);

}  // namespace platform
