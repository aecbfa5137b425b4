#include "status/StatusService.h"

#include "platform/InstallFolder.h"
#include "server/Server.h"
#include "status/RequestMetrics.h"
#include "status/SeatFile.h"
#include "status/ServerStatusSource.h"
#include "status/StatusServer.h"

namespace {

constexpr const char* kSeatFile = "License/seats.json";

}  // namespace

StatusService::StatusService(std::optional<StatusOptions> options, std::string version)
    : options_(std::move(options)), version_(std::move(version)), started_(std::time(nullptr)) {}

StatusService::~StatusService() { stop(); }

void StatusService::attach(Server& server) {
    if (!options_) return;
    seats_ = std::make_shared<SeatFile>(platform::installationPath(kSeatFile));
    seats_->current();  // read at start-up, so that a bad file is said at once
    License& store = server.store();
    metrics_ = std::make_shared<RequestMetrics>(
        seats_, [&store](const std::string& module) { return store.openUsesOf(module); });
    server.setRequestObserver(metrics_);
}

void StatusService::start(Server& server, std::function<std::int32_t()> port) {
    if (!options_) return;
    source_ = std::make_unique<ServerStatusSource>(server, std::move(port), started_);
    server_ = std::make_unique<StatusServer>(*source_, seats_, metrics_, version_);
    if (!server_->start(*options_)) server_.reset();
}

void StatusService::stop() {
    server_.reset();
    source_.reset();
}
