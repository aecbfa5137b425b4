#include "status/StatusServer.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"
#include "platform/Socket.h"
#include "status/Exposition.h"
#include "status/StatusPage.h"
#include "util/Json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJsonType = "application/json";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// Set on the accept thread while it turns away a connection the queue has no room for.
thread_local bool turningAway = false;

int millisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// httplib asks for both parts of an address; it keeps its own when the system cannot tell.
void assignAddress(const std::optional<platform::SocketAddress>& address, std::string& ip, int& port) {
    if (!address) return;
    ip = address->ip;
    port = address->port;
}

// One connection's bytes, with the listener's limits: the request may take kRequestBytesLimit bytes and
// kRequestDeadline, with no silence longer than kReadTimeout; the reply kReplyDeadline.
class LimitedStream : public httplib::Stream {
public:
    explicit LimitedStream(int socket)
        : socket_(socket), requestDeadline_(Clock::now() + StatusServer::kRequestDeadline) {}

    bool is_readable() const override {
        return platform::waitForSocket(socket_, platform::SocketEvent::Readable,
                                       millisecondsUntil(requestDeadline_, StatusServer::kReadTimeout));
    }
    bool is_writable() const override {
        return platform::waitForSocket(socket_, platform::SocketEvent::Writable,
                                       millisecondsUntil(replyDeadline(), StatusServer::kReplyDeadline));
    }
    ssize_t read(char* data, size_t size) override {
        if (received_ >= StatusServer::kRequestBytesLimit || !is_readable()) return -1;
        size = std::min(size, StatusServer::kRequestBytesLimit - received_);
        const ssize_t got = platform::receiveSome(socket_, data, size);
        if (got > 0) received_ += static_cast<std::size_t>(got);
        return got;
    }
    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent;
        do {
            sent = platform::sendBytes(socket_, data, size);
        } while (sent < 0 && platform::lastSocketError() == EINTR);
        return sent;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        assignAddress(platform::peerAddressOf(socket_), ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        assignAddress(platform::localAddressOf(socket_), ip, port);
    }
    socket_t socket() const override { return socket_; }

private:
    Clock::time_point replyDeadline() const {
        if (!replyDeadline_) replyDeadline_ = Clock::now() + StatusServer::kReplyDeadline;
        return *replyDeadline_;
    }

    const int socket_;
    const Clock::time_point requestDeadline_;
    mutable std::optional<Clock::time_point> replyDeadline_;  // starts with the first write
    std::size_t received_ = 0;
};

// kThreads workers and at most kQueueLimit connections waiting; a connection beyond is turned away at
// once with 503, on the accept thread, so that a flood holds neither threads nor descriptors.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool() {
        for (std::size_t i = 0; i < StatusServer::kThreads; ++i) workers_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            if (jobs_.size() < StatusServer::kQueueLimit) {
                jobs_.push_back(std::move(job));
                queued_.notify_one();
                return;
            }
        }
        turningAway = true;
        job();
        turningAway = false;
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;  // Guarded by mutex_.
    bool stopping_ = false;                   // Guarded by mutex_.
    std::vector<std::thread> workers_;
};

// Appends "name":"time" with the store's "YYYY-MM-DD HH:MM:SS" written as ISO 8601 UTC, without a
// string of its own: the uses list writes two per use.
void appendTime(std::string& out, const char* name, const std::string& sqliteUtc) {
    if (sqliteUtc.size() != 19 || sqliteUtc[10] != ' ' ||
        sqliteUtc.find_first_not_of("0123456789-: ") != std::string::npos) {
        out.append("\"").append(name).append("\":");
        util::appendJsonString(out, sqliteUtc, util::JsonStyle::InertInHtml);
        return;
    }
    out.append("\"")
        .append(name)
        .append("\":\"")
        .append(sqliteUtc, 0, 10)
        .append("T")
        .append(sqliteUtc, 11, 8)
        .append("Z\"");
}

std::string isoTime(const std::string& sqliteUtc) {
    // "YYYY-MM-DD HH:MM:SS" as the store keeps it; anything else is shown as it is.
    if (sqliteUtc.size() != 19 || sqliteUtc[10] != ' ') return sqliteUtc;
    std::string iso = sqliteUtc;
    iso[10] = 'T';
    return iso + 'Z';
}

std::string nonce() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string text;
    for (int i = 0; i < 22; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    return text;
}

struct ModuleFigures {
    std::size_t uses = 0;
    std::set<std::string_view> clients;
};

// Per module: its open uses and distinct clients; the seated modules are there even without uses.
std::map<std::string_view, ModuleFigures> modulesOf(const std::vector<StatusSource::Use>& uses,
                                                    const SeatFile::Seats* seats) {
    std::map<std::string_view, ModuleFigures> modules;
    for (const StatusSource::Use& use : uses) {
        ModuleFigures& figures = modules[use.module];
        ++figures.uses;
        figures.clients.insert(use.client);
    }
    if (seats != nullptr) {
        for (const auto& entry : *seats) modules[entry.first];
    }
    return modules;
}

void appendMember(std::string& out, const char* name, const std::string& text) {
    out.append("\"").append(name).append("\":");
    util::appendJsonString(out, text, util::JsonStyle::InertInHtml);
}

void appendNumber(std::string& out, const char* name, std::uint64_t value) {
    out.append("\"").append(name).append("\":").append(std::to_string(value));
}

}  // namespace

// cpp-httplib's server with the listener's own handling of each connection: one request per connection,
// through LimitedStream, and a socket registry so that stop can cut connections in progress.
class StatusServer::Http : public httplib::Server {
public:
    void cutAll() {
        std::lock_guard lock(socketsMutex_);
        cutting_ = true;
        for (int socket : sockets_) platform::shutdownSocket(socket);
    }

private:
    bool process_and_close_socket(socket_t socket) override {
        bool served = false;
        if (turningAway) {
            platform::sendWithoutWaiting(socket, kBusyReply, std::strlen(kBusyReply));
        } else if (track(socket)) {
            LimitedStream stream(socket);
            bool closed = false;
            served = process_request(stream, true, closed, nullptr);
            untrack(socket);
        }
        platform::shutdownSocket(socket);
        platform::closeSocket(socket);
        return served;
    }
    bool track(int socket) {
        std::lock_guard lock(socketsMutex_);
        if (cutting_) return false;
        sockets_.insert(socket);
        return true;
    }
    void untrack(int socket) {
        std::lock_guard lock(socketsMutex_);
        sockets_.erase(socket);
    }

    std::mutex socketsMutex_;
    std::set<int> sockets_;  // Guarded by socketsMutex_; closed only after leaving it.
    bool cutting_ = false;   // Guarded by socketsMutex_.
};

StatusServer::StatusServer(StatusSource& source, std::shared_ptr<SeatFile> seats,
                           std::shared_ptr<RequestMetrics> metrics, std::string version)
    : source_(source), seats_(std::move(seats)), metrics_(std::move(metrics)), version_(std::move(version)) {}

StatusServer::~StatusServer() { stop(); }

base::Result<std::string> StatusServer::readTokenFile(const std::string& path) {
    const auto file = platform::fileInfo(path);
    if (!file.ok()) return base::Status::failure("cannot be read", file.status().systemError());
    if (!file.value().regularFile) return base::Status::failure("is not a file");
    if (file.value().sharedAccess)
        return base::Status::failure("is readable or writable by group or others (chmod 600 it)");
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) return base::Status::failure("cannot be read");
    std::string token = content.str();
    const char* blanks = " \t\r\n";
    token.erase(0, token.find_first_not_of(blanks));
    token.erase(token.find_last_not_of(blanks) + 1);
    if (token.empty()) return base::Status::failure("is empty");
    return token;
}

bool StatusServer::authorized(const std::string& header, const std::string& token) {
    static constexpr std::string_view kScheme = "Bearer ";
    if (token.empty() || header.size() < kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
        return false;
    }
    const std::string_view given = std::string_view(header).substr(kScheme.size());
    // Time depends on the token's length only, never on where the first difference is.
    volatile unsigned char difference = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = difference | (other ^ static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
}

bool StatusServer::start(const StatusOptions& options) {
    const std::string where =
        (options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address) + ":" +
        std::to_string(options.port);
    if (options.tokenFile.empty() && !isLoopbackAddress(options.address)) {
        platform::printErrorLine("Status listener not started: " + where +
                                 " is not a loopback address, so it needs --status-token-file");
        return false;
    }
    // A token given is required also on loopback.
    if (!options.tokenFile.empty()) {
        base::Result<std::string> token = readTokenFile(options.tokenFile);
        if (!token.ok()) {
            platform::printErrorLine("Status listener not started: the token file " + options.tokenFile + " " +
                                     token.status().text());
            return false;
        }
        std::lock_guard lock(tokenMutex_);
        token_ = std::move(token.value());
        tokenFile_ = options.tokenFile;
    }

    http_ = std::make_unique<Http>();
    http_->new_task_queue = [] { return new BoundedPool(); };
    http_->set_payload_max_length(StatusServer::kRequestBytesLimit);
    http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        route(request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    errno = 0;
    if (!http_->bind_to_port(options.address, options.port)) {
        const int error = errno;
        platform::printErrorLine(
            base::Status::failure("Status listener not started: cannot listen on " + where, error).text());
        http_.reset();
        return false;
    }
    listenThread_ = std::thread([this] { http_->listen_after_bind(); });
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
    if (!http_) return;
    http_->stop();
    http_->cutAll();
    if (listenThread_.joinable()) listenThread_.join();
    http_.reset();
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
    if (!snapshot_ || now - snapshotTaken_ >= kSnapshotReuse) {
        snapshot_ = std::make_shared<const std::vector<StatusSource::Use>>(source_.openUses());
        snapshotTaken_ = Clock::now();
    }
    return snapshot_;
}

void StatusServer::route(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    std::string token;
    {
        std::lock_guard lock(tokenMutex_);
        token = token_;
    }
    if (!token.empty() && !authorized(request.get_header_value("Authorization"), token)) {
        response.status = 401;
        response.set_header("WWW-Authenticate", "Bearer realm=\"tallykeep\"");
        response.set_content("Unauthorized\n", kTextType);
        return;
    }
    if (request.method != "GET") {
        response.status = 405;
        response.set_header("Allow", "GET");
        response.set_content("Method Not Allowed\n", kTextType);
        return;
    }
    const std::string& path = request.path;
    response.status = 200;
    if (path == "/metrics") {
        response.set_content(metricsText(), std::string(status::Exposition::kContentType));
    } else if (path == "/api/v1/status") {
        response.set_content(statusJson(), kJsonType);
    } else if (path == "/api/v1/uses") {
        const std::string module = request.get_param_value("module");
        const std::string client = request.get_param_value("client");
        response.set_content(
            usesJson(request.has_param("module") ? &module : nullptr, request.has_param("client") ? &client : nullptr),
            kJsonType);
    } else if (path == "/api/v1/modules") {
        response.set_content(modulesJson(), kJsonType);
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

std::string StatusServer::metricsText() {
    // Counts only: a scrape never copies the open uses.
    const StatusSource::OpenCounts counts = source_.openCounts();
    const std::shared_ptr<const SeatFile::Seats> seats = seats_ ? seats_->current() : nullptr;
    status::Exposition out;
    out.family("tallykeep_build_info", "gauge", "Always 1; the version of the running program.");
    out.sample("tallykeep_build_info", {{"version", version_}}, 1);
    out.family("process_start_time_seconds", "gauge", "When the program started, in seconds since the epoch.");
    out.sample("process_start_time_seconds", {}, static_cast<double>(source_.started()));
    out.family("tallykeep_listening", "gauge", "1 while the usage port is listening, else 0.");
    out.sample("tallykeep_listening", {}, source_.listening() ? 1 : 0);
    out.family("tallykeep_listen_port", "gauge", "The configured usage port.");
    out.sample("tallykeep_listen_port", {}, source_.port());

    std::map<std::string_view, std::size_t> perModule(counts.perModule.begin(), counts.perModule.end());
    if (seats) {
        for (const auto& entry : *seats) perModule.try_emplace(entry.first, 0);  // seated modules, also unused
    }
    out.family("tallykeep_uses_open", "gauge", "Open uses, by module.");
    for (const auto& [module, uses] : perModule) {
        out.sample("tallykeep_uses_open", {{"module", module}}, static_cast<double>(uses));
    }
    out.family("tallykeep_clients_open", "gauge", "Distinct clients with an open use.");
    out.sample("tallykeep_clients_open", {}, static_cast<double>(counts.clients));

    if (metrics_) metrics_->write(out, seats.get());

    const StatusSource::Closed closed = source_.closedUses();
    out.family("tallykeep_uses_closed_total", "counter", "Uses ended, by what ended them.");
    out.sample("tallykeep_uses_closed_total", {{"reason", "disconnect"}}, static_cast<double>(closed.disconnect));
    out.sample("tallykeep_uses_closed_total", {{"reason", "stale"}}, static_cast<double>(closed.stale));
    out.sample("tallykeep_uses_closed_total", {{"reason", "retention"}}, static_cast<double>(closed.retention));
    out.family("tallykeep_db_write_failures_total", "counter", "Failed attempts to write to the usage database.");
    out.sample("tallykeep_db_write_failures_total", {}, static_cast<double>(source_.writeFailures()));
    out.family("tallykeep_pending_writes", "gauge", "Writes that failed and wait for the next chance.");
    out.sample("tallykeep_pending_writes", {}, static_cast<double>(source_.pendingWrites()));
    if (const StatusSource::Backups backups = source_.backups(); backups.configured) {
        out.family("tallykeep_backups_total", "counter", "Snapshots of the usage database taken.");
        out.sample("tallykeep_backups_total", {}, static_cast<double>(backups.taken));
        out.family("tallykeep_backup_failures_total", "counter", "Snapshots of the usage database that failed.");
        out.sample("tallykeep_backup_failures_total", {}, static_cast<double>(backups.failures));
        out.family("tallykeep_last_backup_timestamp_seconds", "gauge",
                   "When the last snapshot was taken, in seconds since the epoch; 0 before the first.");
        out.sample("tallykeep_last_backup_timestamp_seconds", {}, static_cast<double>(backups.lastTaken));
    }
    out.family("tallykeep_connections_open", "gauge", "Usage connections open now.");
    out.sample("tallykeep_connections_open", {}, static_cast<double>(source_.connectionsOpen()));
    out.family("tallykeep_connections_evicted_total", "counter", "Silent usage connections closed to make room.");
    out.sample("tallykeep_connections_evicted_total", {}, static_cast<double>(source_.connectionsEvicted()));
    if (seats) {
        out.family("tallykeep_seats", "gauge", "Seats of a module, from License/seats.json.");
        for (const auto& [module, count] : *seats) out.sample("tallykeep_seats", {{"module", module}}, count);
    }
    return out.text();
}

std::string StatusServer::statusJson() {
    const StatusSource::OpenCounts counts = source_.openCounts();
    std::size_t usesOpen = 0;
    for (const auto& entry : counts.perModule) usesOpen += entry.second;
    std::string out = "{";
    appendMember(out, "version", version_);
    out += ',';
    appendMember(out, "started", isoTime(platform::utcText(source_.started())));
    out += ',';
    appendMember(out, "now", isoTime(platform::utcText(std::time(nullptr))));
    out.append(",\"listening\":").append(source_.listening() ? "true" : "false").append(",");
    out.append("\"port\":").append(std::to_string(source_.port())).append(",");
    appendNumber(out, "uses_open", usesOpen);
    out += ',';
    appendNumber(out, "clients_open", counts.clients);
    out += ',';
    appendNumber(out, "pending_writes", source_.pendingWrites());
    out += ',';
    appendNumber(out, "db_write_failures", source_.writeFailures());
    out += ',';
    appendMember(out, "installation_folder", source_.installationFolder());
    out += '}';
    return out;
}

std::string StatusServer::usesJson(const std::string* module, const std::string* client) {
    const auto all = uses();
    std::string out = "{\"uses\":[";
    out.reserve(all->size() * 128);
    bool first = true;
    for (const StatusSource::Use& use : *all) {
        if ((module != nullptr && use.module != *module) || (client != nullptr && use.client != *client)) continue;
        out += first ? "{" : ",{";
        first = false;
        appendMember(out, "client", use.client);
        out += ',';
        appendMember(out, "module", use.module);
        out.append(",\"pid\":").append(std::to_string(use.pid)).append(",");
        appendTime(out, "start", use.start);
        out += ',';
        appendTime(out, "confirmed", use.confirmed);
        out += '}';
    }
    out += "]}";
    return out;
}

std::string StatusServer::modulesJson() {
    const auto all = uses();
    const std::shared_ptr<const SeatFile::Seats> seats = seats_ ? seats_->current() : nullptr;
    std::string out = "{\"modules\":[";
    bool first = true;
    for (const auto& [module, figures] : modulesOf(*all, seats.get())) {
        out += first ? "{" : ",{";
        first = false;
        appendMember(out, "module", std::string(module));
        out += ',';
        appendNumber(out, "uses", figures.uses);
        out += ',';
        appendNumber(out, "clients", figures.clients.size());
        out += ",\"seats\":";
        auto seat = seats ? seats->find(module) : SeatFile::Seats::const_iterator();
        out += seats && seat != seats->end() ? std::to_string(seat->second) : std::string("null");
        out += '}';
    }
    out += "]}";
    return out;
}

void StatusServer::reloadToken() {
    if (tokenFile_.empty()) return;
    base::Result<std::string> token = readTokenFile(tokenFile_);
    if (!token.ok()) {
        platform::printWarningLine("Status token file " + tokenFile_ + " " + token.status().text() +
                                   "; the token it had stays in use");
        return;
    }
    std::lock_guard lock(tokenMutex_);
    const bool changed = token.value() != token_;
    token_ = std::move(token.value());
    platform::printInfoLine("Status token file " + tokenFile_ +
                            " read again: " + (changed ? "the token changed" : "unchanged"));
}
