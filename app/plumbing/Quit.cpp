/*
 * Posts exit(0) as a queued call on the application object.
 */
#include "app/plumbing/Quit.h"

#include <QCoreApplication>

void postQuit() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}
