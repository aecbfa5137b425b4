#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class MessageIcon { None, Warning, Error };

// Shows a modal message box with an OK button and returns once it is dismissed. Any thread may call it.
// Until a presenter is installed (no display, tests) the text goes to standard error as one line.
void messageBox(const std::string& text, MessageIcon icon);

// The program installs the presenter that shows real boxes; an empty function restores standard error.
using MessageBoxPresenter = std::function<void(const std::string& text, MessageIcon icon)>;
void setMessageBoxPresenter(MessageBoxPresenter presenter);

// The form of a box that must never hold its caller up: shows the box and returns at once; dismissed runs
// once the user has closed it (at once when no box could be shown). The program installs one beside the
// presenter; tests install their own. An empty function means there is no display to show boxes on.
using MessageBoxPoster =
    std::function<void(const std::string& text, MessageIcon icon, std::function<void()> dismissed)>;
void setMessageBoxPoster(MessageBoxPoster poster);

// A box for a failure that may come many times a second from any thread: shown through the poster without
// waiting, and not again while it is still up. Without a poster it shows nothing; the caller reports on
// standard error itself. Any thread may call show.
class SingleMessageBox {
public:
    SingleMessageBox(std::string text, MessageIcon icon);
    SingleMessageBox(const SingleMessageBox&) = delete;
    SingleMessageBox& operator=(const SingleMessageBox&) = delete;

    // True when a box was put up now; false while the last one is still up or when there is no poster.
    bool show();

private:
    const std::string text_;
    const MessageIcon icon_;
    // Shared with the dismissal, which may come after this object is gone (at exit).
    std::shared_ptr<std::atomic<bool>> up_ = std::make_shared<std::atomic<bool>>(false);
};

// The line written to standard error for a box: its line feeds become blanks.
std::string messageBoxLine(const std::string& text);

}  // namespace platform
