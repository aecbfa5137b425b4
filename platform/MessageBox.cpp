/*
 * Routes message boxes either to an installed presenter, which blocks until the box is dismissed,
 * or to standard error. SingleMessageBox puts up non-blocking boxes through an installed poster,
 * and both hooks live behind one mutex.
 */
#include "platform/MessageBox.h"

#include <mutex>

#include "platform/Console.h"

namespace platform {
namespace {

std::mutex presenterMutex;
MessageBoxPresenter presenter;  // Guarded by presenterMutex.
MessageBoxPoster poster;        // Guarded by presenterMutex.

}  // namespace

std::string messageBoxLine(const std::string& text) {
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    return line;
}

void messageBox(const std::string& text, MessageIcon icon) {
    MessageBoxPresenter show;
    {
        std::lock_guard lock(presenterMutex);
        // The presenter is copied under the lock and called outside it, so a box held open for a
        // long time never blocks other callers or a new presenter being set.
        show = presenter;
    }
    if (show) {
        show(text, icon);
        return;
    }
    const std::string line = messageBoxLine(text);
    if (icon == MessageIcon::Error) return printErrorLine(line);
    if (icon == MessageIcon::Warning) return printWarningLine(line);
    printInfoLine(line);
}

void setMessageBoxPresenter(MessageBoxPresenter next) {
    std::lock_guard lock(presenterMutex);
    presenter = std::move(next);
}

void setMessageBoxPoster(MessageBoxPoster next) {
    std::lock_guard lock(presenterMutex);
    poster = std::move(next);
}

SingleMessageBox::SingleMessageBox(std::string text, MessageIcon icon) : text_(std::move(text)), icon_(icon) {}

bool SingleMessageBox::show() {
    MessageBoxPoster post;
    {
        std::lock_guard lock(presenterMutex);
        post = poster;
    }
    // Without a poster the flag is never set, so a poster installed later can still show the box.
    if (!post || up_->exchange(true)) return false;
    // The callback holds its own share of the flag, so it may run after this object is destroyed.
    post(text_, icon_, [up = up_] { up->store(false); });
    return true;
}

}  // namespace platform
