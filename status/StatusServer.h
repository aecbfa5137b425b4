#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "status/RequestMetrics.h"
#include "status/SeatFile.h"
#include "status/StatusOptions.h"
#include "status/StatusSource.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The status listener: read-only HTTP on ADDR:PORT with /metrics (Prometheus), /api/v1/status,
// /api/v1/uses, /api/v1/modules and the status page at /. GET only (else 405), unknown paths 404.
//
// Safe to expose: bound to a loopback address it serves anyone on the machine; on any other address it
// needs a token file (one token, not readable or writable by group or others) and every request must
// carry "Authorization: Bearer TOKEN" (401 otherwise, compared in constant time). Requests have size
// limits and deadlines, run on a few threads of its own with a bounded queue, and read the store's state
// from memory, one copy at a time, so status requests never hold up usage requests for long.
//
// Made and stopped on the UI thread; start and stop are not thread-safe against each other. The source
// must outlive it.
class StatusServer {
public:
    static constexpr std::size_t kThreads = 4;
    static constexpr std::size_t kQueueLimit = 32;                 // connections waiting for a thread; more get 503
    static constexpr std::size_t kRequestBytesLimit = 16 * 1024;   // request line and headers
    static constexpr auto kReadTimeout = std::chrono::seconds(5);  // silence while reading a request
    static constexpr auto kRequestDeadline = std::chrono::seconds(10);  // the whole request
    static constexpr auto kReplyDeadline = std::chrono::seconds(30);    // the whole reply
    // A copy of the open uses serves every request arriving this soon after it was taken.
    static constexpr auto kSnapshotReuse = std::chrono::milliseconds(200);
    static constexpr auto kSeatCheckPeriod = std::chrono::seconds(30);

    StatusServer(StatusSource& source, std::shared_ptr<SeatFile> seats, std::shared_ptr<RequestMetrics> metrics,
                 std::string version);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Checks the token rule, binds and starts serving. False, with one line on standard error saying
    // why, when it does not serve; the usage server is not affected either way.
    bool start(const StatusOptions& options);
    // Stops accepting, cuts the connections in progress and waits for its threads. Safe to repeat.
    void stop();
    // Reads the token file again (a reload asked for by the administrator) with one line on standard error
    // saying what came of it; a file that cannot be used now keeps the token it had. Any thread.
    void reloadToken();

    // The reply bodies, for tests and the handlers.
    std::string metricsText();
    std::string statusJson();
    std::string usesJson(const std::string* module, const std::string* client);
    std::string modulesJson();

    // The token file's token, without the blanks around it. The failure says why the file cannot be used,
    // as the end of a sentence naming it: "is empty", "cannot be read: No such file or directory".
    static base::Result<std::string> readTokenFile(const std::string& path);
    // Constant-time comparison of an Authorization header value with "Bearer " + token.
    static bool authorized(const std::string& header, const std::string& token);

private:
    class Http;
    friend class Http;

    std::shared_ptr<const std::vector<StatusSource::Use>> uses();
    void route(const httplib::Request& request, httplib::Response& response);
    void checkSeatsPeriodically();

    StatusSource& source_;
    const std::shared_ptr<SeatFile> seats_;
    const std::shared_ptr<RequestMetrics> metrics_;
    const std::string version_;
    std::string tokenFile_;  // empty: none given
    std::mutex tokenMutex_;
    std::string token_;  // empty: none needed (loopback). Guarded by tokenMutex_.

    std::unique_ptr<Http> http_;
    std::thread listenThread_;
    std::thread seatThread_;
    std::mutex stopMutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;  // Guarded by stopMutex_.

    std::mutex snapshotMutex_;  // held while a copy is taken, so that one copy serves them all
    // Guarded by snapshotMutex_.
    std::shared_ptr<const std::vector<StatusSource::Use>> snapshot_;
    std::chrono::steady_clock::time_point snapshotTaken_;
};
