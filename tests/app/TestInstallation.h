#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <string>

#include "TestSupport.h"

// A temporary installation folder with its License subfolder and an options file, named by
// MORLUN_TALLYKEEP for the life of the object. Port 0 stands for a port that is free now.
class TestInstallation {
public:
    explicit TestInstallation(int port = 0, int retentionDays = 100)
        : port_(port == 0 ? testsupport::freePort() : port) {
        QDir(dir_.path()).mkpath("License");
        QFile options(dir_.filePath("License/lmoption.txt"));
        if (options.open(QIODevice::WriteOnly)) {
            options.write(QByteArray("{\"info\":{\"port\":") + QByteArray::number(port_) +
                          "},\"db\":{\"retentionDays\":" + QByteArray::number(retentionDays) + "}}");
        }
        qputenv("MORLUN_TALLYKEEP", dir_.path().toLocal8Bit());
    }
    ~TestInstallation() { qunsetenv("MORLUN_TALLYKEEP"); }
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    bool valid() const { return dir_.isValid(); }
    int port() const { return port_; }
    std::string databasePath() const { return dir_.filePath("License/license.db").toStdString(); }

private:
    int port_;
    QTemporaryDir dir_;
};
