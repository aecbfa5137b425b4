#include "status/StatusService.h"

#include "server/Server.h"
#include "status/RequestMetrics.h"
#include "status/SeatFile.h"
#include "status/ServerStatusSource.h"
#include "status/StatusServer.h"

StatusService::StatusService(const platform::Env& env, std::optional<StatusOptions> options, std::string version)
    : env_(env),
      options_(std::move(options)),
      version_(std::move(version)),
      started_(std::chrono::system_clock::to_time_t(env.clock.wallNow())) {}

StatusService::~StatusService() { stop(); }

RequestEvents* StatusService::attach(std::function<std::size_t(const std::string&)> usesOf) {
    if (!options_) return nullptr;
    seats_ = std::make_shared<SeatFile>(env_.layout.seatFile());
    seats_->current();  // read at start-up, so that a bad file is said at once
    metrics_ = std::make_shared<RequestMetrics>(seats_, std::move(usesOf));
    return metrics_.get();
}

void StatusService::start(License& store, Server& server, std::function<std::int32_t()> port) {
    if (!options_) return;
    source_ = std::make_unique<ServerStatusSource>(store, server, std::move(port), started_, env_.layout.folder);
    source_->showBackups(snapshots_, backupPeriod_);
    server_ = std::make_unique<StatusServer>(env_, *source_, seats_, metrics_, version_, source_.get());
    if (!server_->start(*options_)) server_.reset();
}

void StatusService::stop() {
    server_.reset();
    source_.reset();
}

void StatusService::reload() {
    if (seats_) seats_->reloadNow();
    if (server_) server_->reloadToken();
}
