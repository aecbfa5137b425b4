#include "server/Protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "log/DailyLog.h"
#include "platform/Console.h"
#include "server/RequestEvents.h"
#include "store/License.h"
#include "store/ProcessId.h"

RequestEvents& RequestEvents::none() {
    static RequestEvents nobody;
    return nobody;
}

namespace {

// What a request came to, as the events hear it.
constexpr std::string_view kResultOk = "ok";
constexpr std::string_view kResultAlreadyRegistered = "already_registered";
constexpr std::string_view kResultFailed = "failed";
constexpr std::string_view kResultIgnored = "ignored";  // nothing to act on: no command, or no such pid
// Given up at the exit while its write waited for the database: no reply, and the connection closes.
constexpr std::string_view kResultUnanswered = "unanswered";
constexpr std::string_view kCommandOther = "other";

// What an isconnect that finds no use tells the console.
constexpr const char* kNoModule = "No matching module found.";
constexpr const char* kQueryFailed = "Failed to execute query: ";

// What one command needs: the store, the events and where its reply goes.
struct Request {
    License& store;
    RequestEvents& events;
    const Reply& reply;
    const std::vector<std::string>& tokens;
};

std::string_view handleConnect(const Request& request) {
    const std::string& client = request.tokens[1];
    const std::string& module = request.tokens[2];
    std::uint32_t pid = parseProcessId(request.tokens[3]);
    bool answered = true;
    const bool registered = request.store.connect(client, pid, module, &answered);
    if (!answered) return kResultUnanswered;
    if (!registered) {
        char text[256];
        int length = std::snprintf(text, sizeof text, kReplyAlreadyRegistered, static_cast<std::int32_t>(pid));
        request.reply(std::string_view(text, std::min<std::size_t>(length, sizeof text - 1)));
    }
    request.reply(kReplyConnect);
    request.events.usesChanged();
    return registered ? kResultOk : kResultAlreadyRegistered;
}

std::string_view handleDisconnect(const Request& request) {
    bool answered = true;
    const std::size_t ended = request.store.disconnect(request.tokens[1], parseProcessId(request.tokens[2]),
                                                       License::Closer::Client, &answered);
    if (!answered) return kResultUnanswered;
    request.reply(kReplyDisconnect);
    request.events.usesChanged();
    return ended > 0 ? kResultOk : kResultIgnored;
}

std::string_view handleIsConnect(const Request& request) {
    License::Lookup lookup;
    switch (request.store.confirm(request.tokens[1], parseProcessId(request.tokens[2]), &lookup)) {
        case License::Confirmation::Unknown:
            if (lookup.outcome == License::Lookup::Outcome::NoRecord) platform::printLine(kNoModule);
            if (lookup.outcome == License::Lookup::Outcome::Failed)
                platform::printErrorLine(kQueryFailed + lookup.message);
            request.reply(kReplyFailed);
            return kResultFailed;
        case License::Confirmation::Renewed:
            request.events.usesChanged();
            break;
        case License::Confirmation::Confirmed:
            break;
        case License::Confirmation::Unanswered:
            return kResultUnanswered;
    }
    request.reply(kReplyIsConnect);
    return kResultOk;
}

// The commands, the words each uses (command word included), how many of them after the command are
// names that must not be empty, and whether its connection stays open.
struct Command {
    std::string_view name;
    std::size_t words;
    std::size_t names;
    bool keepsOpen;
    std::string_view (*handle)(const Request&);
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

bool handleRequest(License& store, RequestEvents& events, const platform::Env& env, const Reply& reply,
                   const std::string& request) {
    const auto arrived = env.clock.steadyNow();
    auto tell = [&](std::string_view command, std::string_view module, std::string_view result) {
        events.requestHandled(command, module, result, env.clock.steadyNow() - arrived);
    };
    // On screen first, then in the daily file, before the command is looked at.
    events.requestLogged(request);
    writeDailyLog(env, request);
    std::vector<std::string> tokens = splitRequest(request);
    for (const Command& command : kCommands) {
        if (tokens[0] != command.name) continue;
        if (malformed(command, tokens)) {
            reply(kReplyFailed);
            tell(command.name, {}, kResultFailed);
        } else {
            const std::string_view result = command.handle({store, events, reply, tokens});
            // Nobody was told anything: the client asks again.
            if (result == kResultUnanswered) return false;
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
