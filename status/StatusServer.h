#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Env.h"
#include "status/RequestMetrics.h"
#include "status/SeatFile.h"
#include "status/StatusAccess.h"
#include "status/StatusOptions.h"
#include "status/StatusSnapshot.h"
#include "status/StatusSource.h"
#include "status/StatusTransport.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

class ReportFiles;
class TlsContext;
class UseEnder;

// The status listener: HTTP or HTTPS on ADDR:PORT with /metrics (Prometheus), /api/v1/status,
// /api/v1/uses, /api/v1/modules, the status page at / and, with --reports-dir, the monthly reports under
// /reports/ (ReportFiles), all GET or HEAD (else 405), unknown paths 404; and for admins POST
// /api/v1/uses/end. The web config file (--web.config.file) gives TLS, users and extra
// headers.
//
// Safe to expose: bound to a loopback address it serves anyone on the machine; on any other address it
// needs a token file, users or verified client certificates (see StatusAccess). An admin's POST must carry
// the header X-Tallykeep-Action: end, which a cross-site form cannot set, and no Origin but its own; its body is
// read only once all that is checked. Requests have size
// limits and deadlines (see StatusTransport), and each reads the program's state once, into a snapshot, from memory,
// one copy of the open uses at a time, so status requests never hold up usage requests for long. The bodies are written
// from that snapshot (StatusBodies).
//
// Made and stopped on the UI thread; start and stop are not thread-safe against each other. The source
// must outlive it.
class StatusServer {
public:
    // A copy of the open uses serves every request arriving this soon after it was taken.
    static constexpr auto kSnapshotReuse = std::chrono::milliseconds(200);
    static constexpr auto kSeatCheckPeriod = std::chrono::seconds(30);

    // The header an admin's POST carries (a form of another site cannot send it), with its value.
    static constexpr const char* kActionHeader = "X-Tallykeep-Action";
    static constexpr const char* kAction = "end";

    // ender null: no admin actions. env gives the clocks and the daily log the admin's actions go to; it
    // must outlive the listener.
    StatusServer(const platform::Env& env, StatusSource& source, std::shared_ptr<SeatFile> seats,
                 std::shared_ptr<RequestMetrics> metrics, std::string version, UseEnder* ender = nullptr);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Reads the web config file, checks the access rules, binds and starts serving. False, with one line on standard
    // error saying why, when it does not serve; the usage server is not affected either way.
    bool start(const StatusOptions& options);
    // Stops accepting, cuts the connections in progress and waits for its threads. Safe to repeat.
    void stop();
    // Reads the token file again (a reload asked for by the administrator) with one line on standard error
    // saying what came of it; a file that cannot be used now keeps the token it had. Any thread.
    void reloadToken();

    // The state now, with the parts asked for (StatusSnapshot::Part); the open uses are a copy no older than
    // kSnapshotReuse.
    StatusSnapshot snapshot(unsigned parts);

private:
    std::shared_ptr<const std::vector<StatusSource::Use>> uses();
    void route(const httplib::Request& request, httplib::Response& response, StatusTransport::Body& body);
    void serveReport(const std::string& path, httplib::Response& response);
    void endUses(const httplib::Request& request, const StatusAccess::Decision& asker, StatusTransport::Body& body,
                 httplib::Response& response);
    void checkSeatsPeriodically();

    const platform::Env& env_;
    StatusSource& source_;
    const std::shared_ptr<SeatFile> seats_;
    const std::shared_ptr<RequestMetrics> metrics_;
    const std::string version_;
    UseEnder* const ender_;
    StatusAccess access_;                                       // loaded by start, read-only while serving
    std::vector<std::pair<std::string, std::string>> headers_;  // the web config's, on every reply
    std::unique_ptr<TlsContext> tls_;
    std::unique_ptr<const ReportFiles> reports_;  // null without --reports-dir

    std::unique_ptr<StatusTransport> transport_;
    std::thread seatThread_;
    std::mutex stopMutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;  // Guarded by stopMutex_.

    std::mutex snapshotMutex_;  // held while a copy is taken, so that one copy serves them all
    // Guarded by snapshotMutex_.
    std::shared_ptr<const std::vector<StatusSource::Use>> uses_;
    std::chrono::steady_clock::time_point usesTaken_;
};
