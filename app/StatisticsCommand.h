#pragma once

#include <QObject>
#include <QTimer>
#include <string>

#include "platform/ChildProcess.h"

// The "&Statistics" command: starts License/show_Statistics.sh of the installation folder and returns at
// once, so the window and the server go on while the report runs. One run at a time; a timer reaps the
// finished script. A run still going when the program ends is left to finish. Owned by the main window;
// UI thread only.
class StatisticsCommand : public QObject {
    Q_OBJECT

public:
    explicit StatisticsCommand(QObject* parent = nullptr);
    ~StatisticsCommand() override;

    // Starts the script unless a run is still going. A missing License folder or script, a script that
    // cannot be started or a path longer than 259 characters does nothing, and nothing is shown.
    void run();

    // True while the script started last has not ended.
    bool running() { return child_.running(); }

    struct Paths {
        std::string folder;  // <installation folder>/License, the script's working directory
        std::string script;  // empty when the whole path would not fit in 259 characters
    };
    static Paths paths();

    static constexpr int kReapPeriodMs = 250;

private:
    void reap();

    platform::ChildProcess child_;
    QTimer reaper_;
};
