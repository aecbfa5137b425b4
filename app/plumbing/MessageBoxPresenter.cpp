#include "app/plumbing/MessageBoxPresenter.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <memory>

#include "app/plumbing/UiDispatcher.h"

namespace {

QMessageBox::Icon boxIcon(platform::MessageIcon icon) {
    switch (icon) {
        case platform::MessageIcon::Warning:
            return QMessageBox::Warning;
        case platform::MessageIcon::Error:
            return QMessageBox::Critical;
        case platform::MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

void showBox(const std::string& text, platform::MessageIcon icon) {
    QMessageBox box(boxIcon(icon), QCoreApplication::applicationName(),
                    QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::Ok);
    box.exec();
}

}  // namespace

platform::MessageBoxPresenter makeMessageBoxPresenter(UiDispatcher& dispatcher) {
    return [&dispatcher](const std::string& text, platform::MessageIcon icon) {
        dispatcher.call([&] { showBox(text, icon); });
    };
}

platform::MessageBoxPoster makeMessageBoxPoster(UiDispatcher& dispatcher) {
    return [&dispatcher](const std::string& text, platform::MessageIcon icon, std::function<void()> dismissed) {
        // The work holds the only copy of dismissed, so that it runs exactly once: after the box, or not at all
        // when the work is dropped at shutdown, which ends the program anyway.
        auto done = std::make_shared<std::function<void()>>(std::move(dismissed));
        const bool queued = dispatcher.post([text, icon, done] {
            showBox(text, icon);
            (*done)();
        });
        if (!queued) (*done)();
    };
}
