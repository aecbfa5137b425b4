#include "service/UsageService.h"

#include <cstdio>

#include "platform/Console.h"
#include "platform/InstallFolder.h"
#include "platform/MessageBox.h"
#include "platform/Socket.h"

namespace {

constexpr const char* kDatabasePath = "License/license.db";
constexpr const char* kPurgeWorkerFailed = "Failed to start the purge worker: ";
constexpr const char* kPortOutOfRange = "Error to run license server\nPort %d is not a port from 1 to 65535.";
constexpr const char* kDatabaseUnusable = "The usage database cannot be used, so the server does not start:\n";

}  // namespace

UsageService::UsageService(std::optional<StatusOptions> status, std::string version)
    : status_(std::move(status), std::move(version)) {}

UsageService::~UsageService() { stop(); }

void UsageService::open(RequestEvents& events) {
    options_.load(Option::defaultPath());
    createServer(events);
    store_->setRetentionDays(options_.db->retentionDays);
    if (!store_->purgeStarted()) {
        try {
            store_->startPurgeWorker();
        } catch (const std::system_error& error) {
            platform::printErrorLine(kPurgeWorkerFailed + std::string(error.what()));  // serve on without it
        }
    }
}

void UsageService::serve() {
    if (server_ == nullptr) return;
    listen(options_.info->port);
    status_.start(*store_, *server_, [this] { return port(); });
    store_->purgeStale();
    server_->events().usesChanged();
}

void UsageService::start(RequestEvents& events) {
    open(events);
    serve();
}

Server& UsageService::createServer(RequestEvents& events) {
    if (server_) return *server_;
    // No request reaches the counts before the server exists, so they may ask it for open uses.
    store_ = std::make_unique<License>(platform::installationPath(kDatabasePath));
    RequestEvents* counted =
        status_.attach([store = store_.get()](const std::string& module) { return store->openUsesOf(module); });
    events_.emplace(events, counted);
    server_ = std::make_unique<Server>(*events_, *store_);
    return *server_;
}

void UsageService::Events::requestLogged(const std::string& text) { shown_.requestLogged(text); }

void UsageService::Events::usesChanged() { shown_.usesChanged(); }

void UsageService::Events::requestHandled(std::string_view command, std::string_view module, std::string_view result,
                                          std::chrono::nanoseconds took) {
    shown_.requestHandled(command, module, result, took);
    if (counted_ != nullptr) counted_->requestHandled(command, module, result, took);
}

std::string UsageService::listenErrorText(const base::Status& failure) {
    const int code = failure.code();
    const int error = failure.systemError();
    char text[256];
    if (error == 0) {
        std::snprintf(text, sizeof text, "Error to run license server\nError code: %d", code);
        return text;
    }
    std::string system = platform::systemErrorText(error);
    if (!system.empty()) return system;
    std::snprintf(text, sizeof text, "Error to run license server\nError code1: %d\nError code2: %d\n", error, code);
    return text;
}

bool UsageService::listen(std::int32_t port) {
    if (server_ == nullptr) return false;
    port_ = port;
    // Its low 16 bits would be some other port (or a random one), where no client looks.
    if (!platform::isTcpPort(port)) {
        char text[128];
        std::snprintf(text, sizeof text, kPortOutOfRange, static_cast<int>(port));
        platform::messageBox(text, platform::MessageIcon::Error);
        return false;
    }
    // Clients would be acknowledged with writes that can never be stored: refuse them instead.
    if (const base::Status& opened = store_->startupStatus(); !opened) {
        platform::messageBox(kDatabaseUnusable + opened.text(), platform::MessageIcon::Error);
        return false;
    }
    if (const base::Status listened = server_->listenOn(port); !listened) {
        platform::messageBox(listenErrorText(listened), platform::MessageIcon::Error);
        return false;
    }
    acceptThread_ = std::thread([server = server_.get()] { server->acceptUntilStopped(); });
    return true;
}

void UsageService::stop() {
    status_.stop();
    if (acceptThread_.joinable()) {
        server_->stopAccepting();
        acceptThread_.join();
    }
    server_.reset();
    if (store_ != nullptr && !store_->close()) lostWrites_ = true;
    store_.reset();
}

void UsageService::setRetentionDays(std::int32_t days) {
    options_.db->retentionDays = days;
    if (store_ != nullptr) store_->setRetentionDays(days);
}
