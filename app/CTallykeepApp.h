#pragma once

struct ProgramOptions;

// The application object: runs the whole program on the calling thread, which becomes the UI thread.
// One per process, made by main.
class CTallykeepApp {
public:
    CTallykeepApp() = default;
    CTallykeepApp(const CTallykeepApp&) = delete;
    CTallykeepApp& operator=(const CTallykeepApp&) = delete;

    // Ends at once when another instance runs, with one line on standard error naming its lock (0), or
    // when another process serves the installation folder, naming it (1). Otherwise starts the usage
    // service, runs the main window modally until the quit (tray "Exit", SIGINT, SIGTERM or SIGQUIT; SIGHUP
    // reloads the options, seat and token files) and stops everything. The process ends afterwards, with
    // the status returned: 1 when acknowledged writes were lost at the stop, else 0.
    int initInstance(int& argc, char** argv, const ProgramOptions& options);
};
