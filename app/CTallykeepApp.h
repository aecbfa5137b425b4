#pragma once

// The application object: runs the whole program on the calling thread, which becomes the UI thread.
// One per process, made by main.
class CTallykeepApp {
public:
    CTallykeepApp() = default;
    CTallykeepApp(const CTallykeepApp&) = delete;
    CTallykeepApp& operator=(const CTallykeepApp&) = delete;

    // Ends at once, quietly, when another instance runs. Otherwise runs the main window modally until
    // the quit (tray "Exit", SIGINT or SIGTERM) and stops everything. Returns false in both cases: the
    // process ends afterwards.
    bool initInstance(int& argc, char** argv);
};
