#include "status/StatusServer.h"

#include <httplib.h>

#include <random>

#include "platform/Console.h"
#include "status/Exposition.h"
#include "status/StatusBodies.h"
#include "status/StatusPage.h"
#include "status/StatusTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJsonType = "application/json";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kNotStarted = "Status listener not started: ";
// The source's commit when the build was configured (set by CMake), for tallykeep_build_info.
constexpr const char* kRevision = TALLYKEEP_REVISION;

std::string nonce() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string text;
    for (int i = 0; i < 22; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    return text;
}

}  // namespace

StatusServer::StatusServer(StatusSource& source, std::shared_ptr<SeatFile> seats,
                           std::shared_ptr<RequestMetrics> metrics, std::string version)
    : source_(source), seats_(std::move(seats)), metrics_(std::move(metrics)), version_(std::move(version)) {}

StatusServer::~StatusServer() { stop(); }

bool StatusServer::start(const StatusOptions& options) {
    if (const base::Status loaded = access_.load(options); !loaded.ok()) {
        platform::printErrorLine(kNotStarted + loaded.text());
        return false;
    }
    transport_ = std::make_unique<StatusTransport>(
        [this](const httplib::Request& request, httplib::Response& response) { route(request, response); });
    if (const base::Status started = transport_->start(options.address, options.port); !started.ok()) {
        platform::printErrorLine(
            base::Status::failure(kNotStarted + std::string("cannot listen on ") + statusAddressText(options),
                                  started.systemError())
                .text());
        transport_.reset();
        return false;
    }
    seatThread_ = std::thread([this] { checkSeatsPeriodically(); });
    return true;
}

void StatusServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopRequested_.notify_all();
    if (seatThread_.joinable()) seatThread_.join();
    if (transport_) transport_->stop();
    transport_.reset();
}

void StatusServer::checkSeatsPeriodically() {
    std::unique_lock lock(stopMutex_);
    while (!stopping_) {
        lock.unlock();
        if (seats_) seats_->current();
        lock.lock();
        stopRequested_.wait_for(lock, kSeatCheckPeriod, [this] { return stopping_; });
    }
}

std::shared_ptr<const std::vector<StatusSource::Use>> StatusServer::uses() {
    std::lock_guard lock(snapshotMutex_);
    const auto now = Clock::now();
    if (!uses_ || now - usesTaken_ >= kSnapshotReuse) {
        uses_ = std::make_shared<const std::vector<StatusSource::Use>>(source_.openUses());
        usesTaken_ = Clock::now();
    }
    return uses_;
}

StatusSnapshot StatusServer::snapshot(bool withUses) {
    StatusSnapshot state;
    state.version = version_;
    state.revision = kRevision;
    state.started = source_.started();
    state.now = std::time(nullptr);
    state.listening = source_.listening();
    state.port = source_.port();
    state.installationFolder = source_.installationFolder();
    // Counts only: a scrape never copies the open uses.
    state.counts = source_.openCounts();
    state.closed = source_.closedUses();
    state.pendingWrites = source_.pendingWrites();
    state.writeFailures = source_.writeFailures();
    const auto lastCommit = source_.lastCommitTime();
    if (lastCommit != std::chrono::system_clock::time_point()) {
        state.lastCommitTime = std::chrono::duration<double>(lastCommit.time_since_epoch()).count();
    }
    state.oldestPendingWriteSeconds = std::chrono::duration<double>(source_.oldestPendingWriteAge()).count();
    state.connectionsOpen = source_.connectionsOpen();
    state.connectionsEvicted = source_.connectionsEvicted();
    state.connectionsLimit = source_.connectionsLimit();
    if (metrics_) state.modulesSeen = metrics_->modulesSeen(state.counts.perModule);
    if (auto process = platform::readProcessFigures()) state.process = process.value();
    state.seats = seats_ ? seats_->current() : nullptr;
    if (withUses) state.uses = uses();
    if (metrics_) {
        status::Exposition families;
        metrics_->write(families, state.seats.get());
        state.requestFamilies = families.text();
    }
    return state;
}

void StatusServer::route(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    if (!access_.allows({request.get_header_value("Authorization")})) {
        response.status = 401;
        response.set_header("WWW-Authenticate", access_.challenge());
        response.set_content("Unauthorized\n", kTextType);
        return;
    }
    // HEAD is GET without the body, which the transport leaves out.
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("Method Not Allowed\n", kTextType);
        return;
    }
    const std::string& path = request.path;
    response.status = 200;
    if (path == "/metrics") {
        response.set_content(status::metricsText(snapshot(false)), std::string(status::Exposition::kContentType));
    } else if (path == "/api/v1/status") {
        response.set_content(status::statusJson(snapshot(false)), kJsonType);
    } else if (path == "/api/v1/uses") {
        const std::string module = request.get_param_value("module");
        const std::string client = request.get_param_value("client");
        response.set_content(status::usesJson(snapshot(true), request.has_param("module") ? &module : nullptr,
                                              request.has_param("client") ? &client : nullptr),
                             kJsonType);
    } else if (path == "/api/v1/modules") {
        response.set_content(status::modulesJson(snapshot(true)), kJsonType);
    } else if (path == "/") {
        const std::string key = nonce();
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; connect-src 'self'; script-src 'nonce-" + key +
                                "'; style-src 'nonce-" + key +
                                "'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        response.set_header("X-Frame-Options", "DENY");
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_content(statusPage(key), kHtmlType);
    } else {
        response.status = 404;
        response.set_content("Not Found\n", kTextType);
    }
}
