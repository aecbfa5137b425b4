#include "server/Connection.h"

#include <chrono>
#include <cstring>
#include <string>

#include "platform/Socket.h"
#include "server/Protocol.h"
#include "server/Server.h"

namespace {

constexpr std::size_t kReceiveLimit = 255;  // one byte of the 256-byte buffer stays for the terminator
constexpr int kMaxFailedReads = 10;         // the 11th empty read in a row closes the connection
// Before the close, what the peer still sends is read away until it has been quiet this long (or the
// linger has passed), so that unread bytes never turn the close into a reset.
constexpr auto kQuietBeforeClose = std::chrono::milliseconds(100);
constexpr auto kLingerBeforeClose = std::chrono::seconds(1);

Reply replyOn(int socket) {
    return [socket](std::string_view text) { platform::sendBytes(socket, text.data(), text.size()); };
}

}  // namespace

void handleConnection(Server* server, int socket) {
    char buffer[kReceiveLimit + 1] = {};
    int failedReads = 0;
    bool keepOpen = true;
    while (keepOpen && !server->stopping()) {
        long received = platform::receiveSome(socket, buffer, kReceiveLimit);
        if (received <= 0) {
            if (received < 0 && platform::receiveTimedOut()) break;  // silent for the whole idle limit
            std::memset(buffer, 0, sizeof buffer);
            if (++failedReads > kMaxFailedReads) break;
            continue;
        }
        failedReads = 0;
        buffer[received] = '\0';
        if (server->stopping()) break;               // shutting down: the request is neither logged nor handled
        if (!server->requestArrived(socket)) break;  // closed to make room just now: drop it whole
        std::string request(buffer, ::strnlen(buffer, static_cast<std::size_t>(received)));
        keepOpen = handleRequest(server->store(), server->events(), replyOn(socket), request);
        // One that closes after its reply stays at work until it ends, so that its reply is never cut short.
        if (keepOpen) server->requestHandled(socket);
    }
    platform::finishSending(socket, kQuietBeforeClose, kLingerBeforeClose);
    server->endConnection(socket);
}
