/*
 * Turns the platform's message-box requests into modal Qt boxes, titled with the application name
 * and closed by OK, each shown through the UI dispatcher.
 */
#include "app/MessageBoxPresenter.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "app/UiDispatcher.h"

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
    // None, and any value outside the enum, gets no icon.
    return QMessageBox::NoIcon;
}

}  // namespace

platform::MessageBoxPresenter makeMessageBoxPresenter(UiDispatcher& dispatcher) {
    // The dispatcher is captured by reference, so it must outlive the presenter returned here.
    return [&dispatcher](const std::string& text, platform::MessageIcon icon) {
        dispatcher.call([&] {
            QMessageBox box(boxIcon(icon), QCoreApplication::applicationName(),
                            QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::Ok);
            box.exec();
        });
    };
}
