#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

#include "platform/ChildProcess.h"
#include "platform/Env.h"

// The "&Statistics" command: starts the layout's statistics script (License/show_Statistics.sh) and returns at
// once, so the window and the server go on while the report runs. One run at a time; a timer reaps the
// finished script and tells the feedback where the report went, or why it failed. A run still going when
// the program ends is left to finish. Owned by the main window; UI thread only.
class StatisticsCommand : public QObject {
    Q_OBJECT

public:
    explicit StatisticsCommand(platform::Layout layout, QObject* parent = nullptr);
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
    static Paths paths(const platform::Layout& layout);

    // Receives one line when a run has ended: "Usage report written to <folder>/report.html", or the last
    // line the script wrote to its standard error. Without one the line goes to standard error.
    using Feedback = std::function<void(const std::string&)>;
    void setFeedback(Feedback feedback) { feedback_ = std::move(feedback); }
    static std::string feedbackText(const platform::ChildProcess::Ended& ended);

    static constexpr int kReapPeriodMs = 250;

private:
    void reap();

    const platform::Layout layout_;
    platform::ChildProcess child_;
    QTimer reaper_;
    Feedback feedback_;
};
