#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class License;
class RequestEvents;
namespace platform {
struct Env;
}

// The request protocol: the words of one request, what the store does with them and the reply. Knows
// nothing of connections: a reply is sent through the caller's function.

// Replies, exactly as clients expect them: no terminator, no length.
inline constexpr std::string_view kReplyConnect = "connect";
inline constexpr std::string_view kReplyDisconnect = "disconnect";
inline constexpr std::string_view kReplyIsConnect = "isconnect";
inline constexpr std::string_view kReplyFailed = "Failed";
inline constexpr const char* kReplyAlreadyRegistered = "Already register pid! %d";

using Reply = std::function<void(std::string_view)>;

// Splits a request at every blank (0x20). Every blank ends a token, so two blanks give an empty token
// between them; the result always has at least one token.
std::vector<std::string> splitRequest(std::string_view request);

// Handles one request text: logs it (events, then the daily log file of env), acts on its command through
// the store and replies. A command with too few words or an empty client or module name is answered
// "Failed" and acts on nothing; a text that is no command is logged and not answered. False when the
// connection is to be closed (after connect and isconnect). The events hear what the request came to
// once it was answered, with how long it took by env's steady clock. A request the store gave up at the exit
// (its write waited for a database that could not be reached) is not answered and closes the connection.
bool handleRequest(License& store, RequestEvents& events, const platform::Env& env, const Reply& reply,
                   const std::string& request);
