#include "app/MessageBoxPresenter.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "app/UiDispatcher.h"

platform::MessageBoxPresenter makeMessageBoxPresenter(UiDispatcher& dispatcher) {
    return [&dispatcher](const std::string& text, platform::MessageIcon icon) {
        dispatcher.call([&] {
            QMessageBox box(icon == platform::MessageIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                            QCoreApplication::applicationName(),
                            QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::Ok);
            box.exec();
        });
    };
}
