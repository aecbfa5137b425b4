#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Status.h"
#include "platform/Env.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "server/RequestEvents.h"
#include "store/License.h"
#include "util/PeerLimits.h"
#include "util/ThrottledReport.h"

// The network side of the usage server: the listening socket, the connections and their threads, which
// hand each request to the protocol and the store the server was given. Created and destroyed by the usage
// service on its thread; the accept thread and every connection
// thread use it through a plain pointer and never own it. Whoever shows the server hears of every
// request through the events it was made with.
//
// Destruction waits until every connection thread has left, so none touches a destroyed Server.
//
// Connections have limits, so that peers that hold connections can never keep a working client out: one
// that sends nothing for the idle limit is closed; when a new connection would pass the connection limit,
// the connection silent longest (by the time since its last received bytes, or since its accept), spoken
// or not, among those whose request is not being handled at this moment, is closed to make room; and no
// peer address holds more than a quarter of the limit: a new connection from an address at its share
// closes that address's connection silent longest instead (util::PeerLimits decides which).
class Server {
public:
    // listenOn's result codes, Status::code() of its failures.
    static constexpr int kListening = 0;
    static constexpr int kSocketFailed = 4;
    static constexpr int kBindFailed = 5;
    static constexpr int kListenFailed = 6;
    static constexpr int kAlreadyListening = 10056;

    // Far beyond any working client, which sends its request right after connecting.
    static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::minutes(5);
    static constexpr std::size_t kMaxConnections = 1024;
    // A peer address holds at most the connection limit divided by this (at least one connection).
    static constexpr std::size_t kPeerShareDivisor = 4;
    // Descriptors kept free for the database, its journal, the day's log and the program's own files.
    static constexpr std::size_t kDescriptorReserve = 64;
    // The connection limit is kMaxConnections, or less when the descriptor limit leaves less room; the idle
    // limit is kIdleLimit unless env's test settings give one. events, store and env must outlive the server,
    // which reads env's clocks and writes env's daily log.
    Server(RequestEvents& events, License& store, const platform::Env& env);
    // Stops accepting, tells the store to stop waiting for foreign locks and for a database that cannot be
    // reached (a request waiting for it closes unanswered), wakes every connection thread and
    // waits for it to leave, then closes the listening socket.
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens at port's low 16 bits on address: empty for all IPv4 interfaces, else a numeric IPv4 or
    // IPv6 address (an IPv6 one serves both families). A failure carries one of the codes above and the
    // failing system call's errno (none when already listening).
    base::Status listenOn(std::int32_t port, const std::string& address = {});

    // Any thread may ask: the status listener reads it while the options may start the server.
    bool listening() const { return listening_; }
    int listenSocket() const { return listenSocket_.get(); }
    RequestEvents& events() const { return events_; }

    // The body of the accept thread: accepts connections and starts a connection thread for each until
    // the server stops. Writes one line per accepted connection to standard output, unless told not to.
    void acceptUntilStopped();
    // Whether acceptUntilStopped writes its line per connection; set before it runs.
    void setConnectionLines(bool on) { connectionLines_ = on; }

    // Registers the socket accepted from peer (an IPv4 address), making room under the limits first, and
    // starts its detached connection thread. When the server is stopping, when every connection of an
    // address at its share is being handled, or when no thread can be created, the socket is closed
    // instead. Called by the accept thread.
    void startConnection(platform::Socket socket, std::uint32_t peer);

    // Wakes the accept thread blocked in accept; it then ends without touching the Server again.
    void stopAccepting();
    // True once the server began to stop: connection threads handle no further requests.
    bool stopping() const { return stopping_; }

    std::size_t connectionLimit() const { return limits_.limit(); }
    // Connections open now, not counting those closed to make room whose threads are still on their way out.
    std::size_t connectionCount();
    // The most connections one peer address holds at once.
    std::size_t peerShare() const { return limits_.peerShare(); }
    // Set before the server starts listening.
    void setConnectionLimit(std::size_t limit) { limits_.setLimit(limit); }
    // Connections closed so far to make room for new ones (or refused to keep an address to its share).
    std::uint64_t evictions() const { return evictions_.total(); }

private:
    // Connection threads kept waiting for the next connection: clients connect anew for most requests.
    static constexpr std::size_t kKeptConnectionThreads = 16;

    // The body of one connection thread: reads requests from socket and hands each to the protocol,
    // until a connect or isconnect was handled, 11 reads in a row brought no data, or nothing came for
    // the idle limit. Ends the connection with an orderly close (never a reset).
    void serveConnection(int socket);
    // For a connection thread, when data arrived: from now until requestHandled the connection is never
    // closed to make room. False when it was closed to make room meanwhile, so that the request is
    // dropped instead of half-answered.
    bool requestArrived(int socket);
    // For a connection thread whose connection stays open after the request: it may make room again.
    void requestHandled(int socket);
    // For a connection thread, last thing it does: unregisters its socket, which closes it.
    void endConnection(int socket);

    // Needs connectionsMutex_. Closes connections until one from peer fits under both limits; false when it
    // must be refused.
    bool makeRoom(std::unique_lock<std::mutex>& lock, const std::string& peer);
    void drainConnections();

    std::atomic<bool> listening_{false};
    platform::Socket listenSocket_;
    RequestEvents& events_;
    License& store_;
    const platform::Env& env_;

    std::chrono::milliseconds idleLimit_;
    bool connectionLines_ = true;
    util::ThrottledReport evictions_;

    std::atomic<bool> stopping_{false};
    std::mutex connectionsMutex_;
    std::condition_variable connectionEnded_;
    // Guarded by connectionsMutex_ (but for its limit, set before the server starts). Keyed by descriptor
    // number, as are the sockets.
    util::PeerLimits limits_;
    // Guarded by connectionsMutex_. Every open connection's socket, closed to make room ones too, until its
    // thread ends it.
    std::map<int, platform::Socket> connections_;
    // The connection threads, a few kept between connections. Last, so that it goes first: its destructor
    // waits for the threads that ended their connections to leave.
    platform::KeptThreads connectionThreads_{kKeptConnectionThreads};
};
