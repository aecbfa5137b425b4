#pragma once

#include <optional>
#include <string>

#include "base/Status.h"
#include "platform/Env.h"
#include "platform/FolderLock.h"

class UsageService;

// What both programs do around the usage service, the same way: the installation folder's lock, the
// process limits, the line of a program that does not start and the exit status. Each program keeps only
// its own loop (the window, systemd). Made once by the program's start-up on its main thread and kept
// until the end, since the lock lasts as long as the host.
class Host {
public:
    // What the program does when the lock file cannot be made at all (no other process holds it).
    enum class LockNeed {
        Required,    // it does not start: a second server could serve the same folder unseen
        BestEffort,  // one line on standard error, and it serves without the lock
    };

    // name: the program as its lines name it ("Tallykeep", "tallykeepd"). layout: the installation's.
    Host(std::string name, platform::Layout layout);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Takes the installation folder's lock for the host's life: one server per folder, whoever started it,
    // since two would write the same database. Failure when another process holds it ("The installation
    // folder F is served by process P (it holds L)"), or when it cannot be taken and need is Required ("The
    // folder lock cannot be taken: why"); the caller refuses to start with that message.
    base::Status lockFolder(LockNeed need);
    // The line of a program that cannot serve: why, then "; NAME does not start".
    std::string refusal(const std::string& why) const;
    // Every connection costs a descriptor: takes all the system allows. A full file-size limit must fail
    // the write, not end the process.
    void raiseProcessLimits();

    // The program's exit status after the service stopped: 1 when the stop lost acknowledged writes (which
    // the store said on standard error already), else 0.
    static int exitStatus(const UsageService& service);

    const platform::Layout& layout() const { return layout_; }

private:
    const std::string name_;
    const platform::Layout layout_;
    std::optional<platform::FolderLock> lock_;
};
