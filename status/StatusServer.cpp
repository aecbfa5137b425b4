/*
 * Answers the status listener's HTTP requests. start reads the web config, builds the TLS context
 * and the access rules, then starts a StatusTransport whose callback is route, and a thread that
 * rereads the seat file every kSeatCheckPeriod. stop undoes both, joining that thread before it
 * stops the transport. route sets the headers and asks access_ for a decision, then either hands
 * the end path to endUses or builds a StatusSnapshot and writes one of the GET bodies from it.
 * Request threads share the open-use copy in uses_ under snapshotMutex_, and the seat thread
 * shares stopping_ with stop under stopMutex_.
 */
#include "status/StatusServer.h"

#include <httplib.h>
#include <json/json.h>

#include <limits>
#include <random>
#include <sstream>

#include "log/DailyLog.h"
#include "log/Escape.h"
#include "platform/Console.h"
#include "platform/LocalTime.h"
#include "status/Exposition.h"
#include "status/StatusBodies.h"
#include "status/StatusPage.h"
#include "status/StatusTransport.h"
#include "status/TlsContext.h"
#include "status/UseEnder.h"
#include "util/Json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJsonType = "application/json";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// Starts every line that start prints on failure, so each line says the listener did not start and
// then gives the cause.
constexpr const char* kNotStarted = "Status listener not started: ";
// The source's commit when the build was configured (set by CMake), for tallykeep_build_info.
constexpr const char* kRevision = TALLYKEEP_REVISION;
constexpr const char* kEndPath = "/api/v1/uses/end";
// Sent with each refusal of the end body, so the asker sees the expected shape.
constexpr const char* kEndShape = "the body must be {\"client\": \"NAME\", \"pid\": N}";
// The end body is an object of two members; anything nested deeper is refused before it costs stack.
constexpr int kEndBodyDepth = 8;

// A JSON error document, {"error": "..."}.
std::string errorJson(const std::string& text) {
    std::string out = "{\"error\":";
    util::appendJsonString(out, text, util::JsonStyle::InertInHtml);
    return out + "}";
}

// Each byte goes through unsigned char first, so bytes above 127 do not reach std::tolower as
// negative values, which it does not accept.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The admin's {"client": "NAME", "pid": N}; the failure says what is wrong with it.
base::Result<Json::Value> endRequest(const std::string& text) {
    // strictRoot lets only an object or an array be the root, failIfExtra refuses text after the
    // value, and stackLimit caps the nesting at kEndBodyDepth.
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    builder["stackLimit"] = kEndBodyDepth;
    Json::Value body;
    std::string errors;
    std::istringstream in(text);
    try {
        if (!Json::parseFromStream(builder, in, &body, &errors)) {
            return base::Status::failure(std::string("the body is not JSON; ") + kEndShape);
        }
    } catch (const Json::Exception&) {
        // JsonCpp's reader throws only past the stack limit.
        return base::Status::failure("the body nests deeper than " + std::to_string(kEndBodyDepth) + " levels; " +
                                     kEndShape);
    }
    // pid must be integral and lie in 0..4294967295, so the later cast to uint32_t keeps it
    // unchanged. For example, {"client":"a","pid":12} passes, while a pid of -1 or 4294967296 gets
    // kEndShape. Members besides client and pid are not checked.
    if (!body.isObject() || !body["client"].isString() || !body["pid"].isIntegral() || body["pid"].asLargestInt() < 0 ||
        body["pid"].asLargestInt() > std::numeric_limits<std::uint32_t>::max()) {
        return base::Status::failure(kEndShape);
    }
    return body;
}

// Makes a 22-character nonce for the page's script and style, each character drawn by
// std::random_device from 62 letters and digits. sizeof kAlphabet - 1 leaves out the array's
// terminating null, so the null is never picked.
std::string nonce() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string text;
    for (int i = 0; i < 22; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    return text;
}

}  // namespace

// The server keeps a reference to source, so the source has to outlive it. With a null ender, the
// end path is an ordinary path that route answers with 405 or 404.
StatusServer::StatusServer(StatusSource& source, std::shared_ptr<SeatFile> seats,
                           std::shared_ptr<RequestMetrics> metrics, std::string version, UseEnder* ender)
    : source_(source),
      seats_(std::move(seats)),
      metrics_(std::move(metrics)),
      version_(std::move(version)),
      ender_(ender) {}

// stop joins the seat thread, whose lambda captures this, before any member is destroyed.
StatusServer::~StatusServer() { stop(); }

// Each failure prints one line that begins with kNotStarted and returns false. Without a web
// config file, config keeps its defaults and no TLS context is made.
bool StatusServer::start(const StatusOptions& options) {
    WebConfig config;
    if (!options.webConfigFile.empty()) {
        base::Result<WebConfig> read = readWebConfig(options.webConfigFile);
        if (!read.ok()) {
            platform::printErrorLine(kNotStarted + std::string("the web config file ") + options.webConfigFile + " " +
                                     read.status().text());
            return false;
        }
        config = std::move(read.value());
    }
    if (config.tls) {
        base::Result<std::unique_ptr<TlsContext>> tls = TlsContext::create(*config.tls);
        if (!tls.ok()) {
            platform::printErrorLine(kNotStarted + std::string("the web config file ") + options.webConfigFile + " " +
                                     tls.status().text());
            return false;
        }
        // tls_ owns the context because the transport gets only a raw pointer to it.
        tls_ = std::move(tls.value());
    }
    // access_ loads its rules knowing whether client certificates are verified; if it refuses,
    // start returns before anything listens.
    if (const base::Status loaded = access_.load(options, config, tls_ && tls_->verifiesClients()); !loaded.ok()) {
        platform::printErrorLine(kNotStarted + loaded.text());
        return false;
    }
    headers_ = config.headers;
    // The transport calls route with this server captured, so the transport has to be stopped
    // before the object goes away, as stop does.
    transport_ =
        std::make_unique<StatusTransport>([this](const httplib::Request& request, httplib::Response& response,
                                                 StatusTransport::Body& body) { route(request, response, body); },
                                          tls_.get());
    if (const base::Status started = transport_->start(options.address, options.port); !started.ok()) {
        platform::printErrorLine(
            base::Status::failure(kNotStarted + std::string("cannot listen on ") + statusAddressText(options),
                                  started.systemError())
                .text());
        // Resetting the transport after a failed listen leaves transport_ null, so a later stop
        // has no transport to stop.
        transport_.reset();
        return false;
    }
    if (!access_.warning().empty()) platform::printErrorLine(access_.warning());
    // The seat thread starts last, so a failed start leaves no thread to join.
    seatThread_ = std::thread([this] { checkSeatsPeriodically(); });
    return true;
}

// stopping_ is set under the mutex before the notify, so the seat thread cannot miss the wake-up
// between its check and its wait. Repeated calls are harmless: joinable is false after the first
// join and transport_ is null after the reset.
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
        // The lock is released around current(), so a slow read of the seat file does not hold up
        // stop.
        lock.unlock();
        if (seats_) seats_->current();
        lock.lock();
        // The predicate makes the wait return at once when stop came first, and it ignores
        // spurious wake-ups.
        stopRequested_.wait_for(lock, kSeatCheckPeriod, [this] { return stopping_; });
    }
}

std::shared_ptr<const std::vector<StatusSource::Use>> StatusServer::uses() {
    std::lock_guard lock(snapshotMutex_);
    const auto now = Clock::now();
    // Callers within kSnapshotReuse of the last copy share it. A copy taken at 0 ms serves a
    // request at 150 ms, and a request at 200 ms takes a new one. The lock stays held during
    // openUses, so concurrent requests wait for one copy rather than each making their own.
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
    state.utcOffset = platform::utcOffsetAt(state.now);
    state.zone = platform::zoneAbbreviationAt(state.now);
    state.listening = source_.listening();
    state.port = source_.port();
    state.installationFolder = source_.installationFolder();
    // Counts only: a scrape never copies the open uses.
    state.counts = source_.openCounts();
    state.closed = source_.closedUses();
    state.pendingWrites = source_.pendingWrites();
    state.writeFailures = source_.writeFailures();
    const auto lastCommit = source_.lastCommitTime();
    // A zero time_point means there is no commit yet, and lastCommitTime then keeps its default.
    if (lastCommit != std::chrono::system_clock::time_point()) {
        state.lastCommitTime = std::chrono::duration<double>(lastCommit.time_since_epoch()).count();
    }
    state.oldestPendingWriteSeconds = std::chrono::duration<double>(source_.oldestPendingWriteAge()).count();
    state.connectionsOpen = source_.connectionsOpen();
    state.connectionsEvicted = source_.connectionsEvicted();
    state.connectionsLimit = source_.connectionsLimit();
    state.backups = source_.backups();
    state.history = source_.history();
    // modulesSeen reads the per-module counts filled above, so this line has to come after
    // openCounts.
    if (metrics_) state.modulesSeen = metrics_->modulesSeen(state.counts.perModule);
    if (auto process = platform::readProcessFigures()) state.process = process.value();
    state.seats = seats_ ? seats_->current() : nullptr;
    if (withUses) state.uses = uses();
    if (metrics_) {
        status::Exposition families;
        // The families are written against the seats read just above, so the metrics and the
        // snapshot agree.
        metrics_->write(families, state.seats.get());
        state.requestFamilies = families.text();
    }
    return state;
}

void StatusServer::route(const httplib::Request& request, httplib::Response& response, StatusTransport::Body& body) {
    // The config's headers go on first, and ownHeader adds a default only where the config gave
    // none. The config can therefore replace Cache-Control, the Content-Security-Policy and the
    // other defaults.
    for (const auto& [name, value] : headers_) response.set_header(name, value);
    auto ownHeader = [&](const char* name, const std::string& value) {
        if (!response.has_header(name)) response.set_header(name, value);
    };
    ownHeader("Cache-Control", "no-store");
    ownHeader("X-Content-Type-Options", "nosniff");
    // Access is decided before any path is looked at, so an unknown path also answers 401 to an
    // unauthorized asker.
    const StatusAccess::Decision asker =
        access_.decide({request.get_header_value("Authorization"), request.ssl != nullptr});
    if (!asker.allowed) {
        response.status = 401;
        response.set_header("WWW-Authenticate", access_.challenge());
        response.set_content("Unauthorized\n", kTextType);
        return;
    }
    const std::string& path = request.path;
    // The end path is matched before the method check because it takes POST.
    if (path == kEndPath && ender_ != nullptr) {
        endUses(request, asker, body, response);
        return;
    }
    // HEAD is GET without the body, which the transport leaves out.
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("Method Not Allowed\n", kTextType);
        return;
    }
    response.status = 200;
    if (path == "/metrics") {
        response.set_content(status::metricsText(snapshot(false)), std::string(status::Exposition::kContentType));
    } else if (path == "/api/v1/status") {
        response.set_content(status::statusJson(snapshot(false)), kJsonType);
    } else if (path == "/api/v1/uses") {
        // has_param tells an absent filter from an empty one: ?module= filters on the empty name,
        // while no module parameter passes null.
        const std::string module = request.get_param_value("module");
        const std::string client = request.get_param_value("client");
        response.set_content(status::usesJson(snapshot(true), request.has_param("module") ? &module : nullptr,
                                              request.has_param("client") ? &client : nullptr),
                             kJsonType);
    } else if (path == "/api/v1/modules") {
        response.set_content(status::modulesJson(snapshot(true)), kJsonType);
    } else if (path == "/") {
        // Each page load gets a fresh key, and the same key goes into the policy and the page, so
        // the page's own script and style are the ones allowed to run.
        const std::string key = nonce();
        ownHeader("Content-Security-Policy",
                  "default-src 'none'; connect-src 'self'; script-src 'nonce-" + key + "'; style-src 'nonce-" + key +
                      "'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        ownHeader("X-Frame-Options", "DENY");
        ownHeader("Referrer-Policy", "no-referrer");
        response.set_content(statusPage(key, asker.admin), kHtmlType);
    } else {
        response.status = 404;
        response.set_content("Not Found\n", kTextType);
    }
}

void StatusServer::endUses(const httplib::Request& request, const StatusAccess::Decision& asker,
                           StatusTransport::Body& body, httplib::Response& response) {
    // The checks run in order: method, admin, action header, Origin. The body is read only after
    // all of them pass.
    auto refuse = [&](int status, const std::string& why) {
        response.status = status;
        response.set_content(errorJson(why), kJsonType);
    };
    if (request.method != "POST") {
        response.set_header("Allow", "POST");
        return refuse(405, "Method Not Allowed");
    }
    if (!asker.admin) {
        // An admin user who is not granted admin here is told the transport rule; anyone else is
        // told they are not an admin.
        return refuse(403,
                      asker.adminUser ? "admin actions need TLS or a loopback address" : "only an admin may end uses");
    }
    // A form of another site can neither set this header nor send its own origin.
    if (request.get_header_value(kActionHeader) != kAction) {
        return refuse(403, std::string("cross-site request refused: the ") + kActionHeader + ": " + kAction +
                               " header is missing");
    }
    const std::string origin = request.get_header_value("Origin");
    const std::string own =
        std::string(request.ssl != nullptr ? "https://" : "http://") + request.get_header_value("Host");
    if (!origin.empty() && lowered(origin) != lowered(own)) {
        return refuse(403, "cross-site request refused: the Origin header names another site");
    }
    // Only now, the asker known and allowed, is the body read.
    base::Result<std::string> text = body.read();
    // A failed read carries its own HTTP status code, which becomes the response status.
    if (!text.ok()) return refuse(text.status().code(), text.status().message());
    base::Result<Json::Value> parsed = endRequest(text.value());
    if (!parsed.ok()) return refuse(400, parsed.status().message());
    const Json::Value& asked = parsed.value();
    const std::string client = asked["client"].asString();
    // The cast is lossless because endRequest bounded pid to the uint32_t range.
    const auto pid = static_cast<std::uint32_t>(asked["pid"].asLargestUInt());
    const std::size_t ended = ender_->endUses(client, pid);
    // Recorded where every request is, and on standard error; the names escaped like any request.
    const std::string audit = "status admin " + asker.user + " from " + request.remote_addr + " ended " +
                              std::to_string(ended) + " use(s) of client " + client + " pid " + std::to_string(pid);
    // The daily log gets the raw text, while standard error gets it through escapeRequestText,
    // because client comes from the request.
    writeDailyLog(audit);
    platform::printErrorLine(escapeRequestText(audit));
    response.status = 200;
    response.set_content("{\"ended\":" + std::to_string(ended) + "}", kJsonType);
}

void StatusServer::reloadToken() { access_.reloadToken(); }
