#include "status/StatusService.h"

#include <atomic>
#include <vector>

#include "server/Server.h"
#include "status/RequestMetrics.h"
#include "status/SeatFile.h"
#include "status/ServerStatusSource.h"
#include "status/StatusServer.h"
#include "status/UseEnder.h"

// What the listener shows while the server waits to become the active one, and then, once activate gave it
// the active server's source, what that source shows, without the listener stopping in between.
class StatusService::Standby final : public StatusSource, public UseEnder {
public:
    Standby(std::time_t started, std::string folder, std::int32_t port, std::function<bool()> databaseUp)
        : started_(started), folder_(std::move(folder)), port_(port), databaseUp_(std::move(databaseUp)) {}

    // source must outlive this.
    void activate(ServerStatusSource& source) { active_ = &source; }

    void fill(StatusSnapshot& state) override {
        if (ServerStatusSource* active = active_) return active->fill(state);
        // No store and no server yet: the counts keep their empty values.
        state.started = started_;
        state.port = port_;
        state.installationFolder = folder_;
        state.databaseUp = databaseUp_();
    }
    std::vector<Use> openUses() override {
        ServerStatusSource* active = active_;
        return active != nullptr ? active->openUses() : std::vector<Use>();
    }
    std::size_t endUses(const std::string& client, std::uint32_t pid) override {
        ServerStatusSource* active = active_;
        return active != nullptr ? active->endUses(client, pid) : 0;
    }

private:
    const std::time_t started_;
    const std::string folder_;
    const std::int32_t port_;
    const std::function<bool()> databaseUp_;
    std::atomic<ServerStatusSource*> active_{nullptr};
};

StatusService::StatusService(const platform::Env& env, std::optional<StatusOptions> options, std::string version)
    : env_(env),
      options_(std::move(options)),
      version_(std::move(version)),
      started_(std::chrono::system_clock::to_time_t(env.clock.wallNow())) {}

StatusService::~StatusService() { stop(); }

void StatusService::makeCounts() {
    if (metrics_) return;
    seats_ = std::make_shared<SeatFile>(env_.layout.seatFile());
    seats_->current();  // read at start-up, so that a bad file is said at once
    // Only a handled request asks, and none is handled before attach.
    metrics_ = std::make_shared<RequestMetrics>(seats_, [this](const std::string& module) { return usesOf_(module); });
}

RequestEvents* StatusService::attach(std::function<std::size_t(const std::string&)> usesOf) {
    if (!options_) return nullptr;
    usesOf_ = std::move(usesOf);
    makeCounts();
    return metrics_.get();
}

void StatusService::startListener(StatusSource& source, UseEnder* ender) {
    server_ = std::make_unique<StatusServer>(env_, source, seats_, metrics_, version_, ender);
    if (!server_->start(*options_)) server_.reset();
}

void StatusService::startStandby(std::int32_t port, std::function<bool()> databaseUp) {
    if (!options_ || standby_) return;
    makeCounts();
    standby_ = std::make_unique<Standby>(started_, env_.layout.folder, port, std::move(databaseUp));
    startListener(*standby_, standby_.get());
}

void StatusService::start(License& store, Server& server, std::function<std::int32_t()> port) {
    if (!options_) return;
    source_ = std::make_unique<ServerStatusSource>(store, server, std::move(port), started_, env_.layout.folder);
    source_->showBackups(snapshots_, backupPeriod_);
    if (standby_) {
        standby_->activate(*source_);
        // A listener that could not start in standby is not tried again: its line is out already.
        return;
    }
    startListener(*source_, source_.get());
}

void StatusService::stop() {
    server_.reset();
    source_.reset();
    standby_.reset();
}

void StatusService::reload() {
    if (seats_) seats_->reloadNow();
    if (server_) server_->reloadToken();
}
