#include "server/Connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "log/DailyLog.h"
#include "log/PendingLogList.h"
#include "platform/Socket.h"
#include "server/Server.h"
#include "server/ServerHost.h"
#include "store/ProcessId.h"

namespace {

constexpr std::size_t kReceiveLimit = 255;  // one byte of the 256-byte buffer stays for the terminator
constexpr int kMaxFailedReads = 10;         // the 11th empty read in a row closes the connection
// Before the close, what the peer still sends is read away until it has been quiet this long (or the
// linger has passed), so that unread bytes never turn the close into a reset.
constexpr auto kQuietBeforeClose = std::chrono::milliseconds(100);
constexpr auto kLingerBeforeClose = std::chrono::seconds(1);

// What a request came to, as the request observer hears it.
constexpr std::string_view kResultOk = "ok";
constexpr std::string_view kResultAlreadyRegistered = "already_registered";
constexpr std::string_view kResultFailed = "failed";
constexpr std::string_view kResultIgnored = "ignored";  // nothing to act on: no command, or no such pid
constexpr std::string_view kCommandOther = "other";

void reply(int socket, std::string_view text) { platform::sendBytes(socket, text.data(), text.size()); }

// Sends without any lock held: the UI thread that handles it takes the store's and the log's locks.
void notify(platform::WindowHandle* window, unsigned message) {
    if (window != nullptr) window->sendMessage(message, 0, 0);
}

// The request-log step: on screen first, then in the daily file, before the command is looked at.
void logRequest(Server& server, const std::string& text) {
    if (ServerHost* mainWindow = server.mainWindow()) {
        if (PendingLogList* pending = mainWindow->pendingLogList()) pending->append(LogModule(text));
        notify(server.logViewWindow(), platform::kLogChanged);
    }
    writeDailyLog(text);
}

std::string_view handleConnect(Server& server, int socket, const std::vector<std::string>& tokens) {
    const std::string& client = tokens[1];
    const std::string& module = tokens[2];
    std::uint32_t pid = parseProcessId(tokens[3]);
    const bool registered = server.store().registerUse(client, pid, module);
    if (!registered) {
        char text[256];
        int length = std::snprintf(text, sizeof text, kReplyAlreadyRegistered, static_cast<std::int32_t>(pid));
        reply(socket, std::string_view(text, std::min<std::size_t>(length, sizeof text - 1)));
    }
    reply(socket, kReplyConnect);
    notify(server.usageViewWindow(), platform::kUsageChanged);
    return registered ? kResultOk : kResultAlreadyRegistered;
}

std::string_view handleDisconnect(Server& server, int socket, const std::vector<std::string>& tokens) {
    const std::string& client = tokens[1];
    std::uint32_t pid = parseProcessId(tokens[2]);
    const bool removed = server.store().removeRegistered(client, pid);
    if (removed) server.store().endUse(client, pid);
    reply(socket, kReplyDisconnect);
    notify(server.usageViewWindow(), platform::kUsageChanged);
    return removed ? kResultOk : kResultIgnored;
}

std::string_view handleIsConnect(Server& server, int socket, const std::vector<std::string>& tokens) {
    const std::string& client = tokens[1];
    std::uint32_t pid = parseProcessId(tokens[2]);
    License& store = server.store();
    if (!store.confirmUse(client, pid)) {
        // Not registered (a purge or a restart dropped it): renew it from its last known module.
        std::string module = store.findModule(client, pid);
        if (module.empty()) {
            reply(socket, kReplyFailed);
            return kResultFailed;
        }
        if (store.registerUse(client, pid, module)) notify(server.usageViewWindow(), platform::kUsageChanged);
    }
    reply(socket, kReplyIsConnect);
    return kResultOk;
}

// The commands, the words each uses (command word included), how many of them after the command are
// names that must not be empty, and whether its connection stays open.
struct Command {
    std::string_view name;
    std::size_t words;
    std::size_t names;
    bool keepsOpen;
    std::string_view (*handle)(Server&, int, const std::vector<std::string>&);
};

constexpr Command kCommands[] = {
    {kReplyConnect, 4, 2, false, handleConnect},  // client and module
    {kReplyDisconnect, 3, 1, true, handleDisconnect},
    {kReplyIsConnect, 3, 1, false, handleIsConnect},
};

// Too few words, or an empty client or module name: nothing to act on.
bool malformed(const Command& command, const std::vector<std::string>& tokens) {
    if (tokens.size() < command.words) return true;
    return std::any_of(tokens.begin() + 1, tokens.begin() + 1 + command.names,
                       [](const std::string& name) { return name.empty(); });
}

}  // namespace

bool handleRequest(Server& server, int socket, const std::string& request) {
    const auto arrived = std::chrono::steady_clock::now();
    RequestObserver* observer = server.requestObserver();
    auto tell = [&](std::string_view command, std::string_view module, std::string_view result) {
        if (observer != nullptr)
            observer->requestHandled(command, module, result, std::chrono::steady_clock::now() - arrived);
    };
    logRequest(server, request);
    std::vector<std::string> tokens = splitRequest(request);
    for (const Command& command : kCommands) {
        if (tokens[0] != command.name) continue;
        if (malformed(command, tokens)) {
            reply(socket, kReplyFailed);
            tell(command.name, {}, kResultFailed);
        } else {
            const std::string_view result = command.handle(server, socket, tokens);
            tell(command.name, command.name == kReplyConnect ? std::string_view(tokens[2]) : std::string_view(),
                 result);
        }
        return command.keepsOpen;
    }
    tell(kCommandOther, {}, kResultIgnored);
    return true;  // not a command: logged, no reply, the connection stays
}

std::vector<std::string> splitRequest(std::string_view request) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (request[i] == ' ') {
            tokens.emplace_back(request.substr(start, i - start));
            start = i + 1;
        }
    }
    tokens.emplace_back(request.substr(start));
    return tokens;
}

void handleConnection(Server* server, int socket) {
    char buffer[kReceiveLimit + 1] = {};
    int failedReads = 0;
    bool keepOpen = true;
    bool spoken = false;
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
        if (server->stopping()) break;                      // shutting down: the request is neither logged nor handled
        if (!spoken && !server->markSpoken(socket)) break;  // closed to make room just now: drop it whole
        spoken = true;
        std::string request(buffer, ::strnlen(buffer, static_cast<std::size_t>(received)));
        keepOpen = handleRequest(*server, socket, request);
    }
    platform::finishSending(socket, kQuietBeforeClose, kLingerBeforeClose);
    server->endConnection(socket);
}
