/*
 * Shared start-up steps: the folder lock kept in lock_ for the host's life, the refusal line, the
 * process limits, and the exit status read from the service.
 */
#include "service/Host.h"

#include "platform/Console.h"
#include "platform/ProcessLimits.h"
#include "service/UsageService.h"

Host::Host(std::string name, platform::Layout layout) : name_(std::move(name)), layout_(std::move(layout)) {}

base::Status Host::lockFolder(LockNeed need) {
    lock_.emplace(layout_.folderLock());
    if (lock_->heldElsewhere()) {
        const std::string holder =
            lock_->holder() > 0 ? "process " + std::to_string(lock_->holder()) : "another process";
        return base::Status::failure("The installation folder " + layout_.folder + " is served by " + holder +
                                     " (it holds " + lock_->path() + ")");
    }
    // Reached when no other process holds the lock; a failure past this point means the lock file
    // itself could not be made.
    if (lock_->held()) return {};
    if (need == LockNeed::Required)
        return base::Status::failure("The folder lock cannot be taken: " + lock_->failure().text());
    // BestEffort: the failure is reported and the call still succeeds.
    platform::printErrorLine("Serving without the folder lock: " + lock_->failure().text());
    return {};
}

std::string Host::refusal(const std::string& why) const { return why + "; " + name_ + " does not start"; }

void Host::raiseProcessLimits() {
    platform::raiseDescriptorLimit();
    platform::ignoreFileSizeSignal();
}

int Host::exitStatus(const UsageService& service) { return service.lostWrites() ? 1 : 0; }
