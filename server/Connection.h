#pragma once

#include <string>
#include <string_view>
#include <vector>

class Server;

// Replies, exactly as clients expect them: no terminator, no length.
inline constexpr std::string_view kReplyConnect = "connect";
inline constexpr std::string_view kReplyDisconnect = "disconnect";
inline constexpr std::string_view kReplyIsConnect = "isconnect";
inline constexpr std::string_view kReplyFailed = "Failed";
inline constexpr const char* kReplyAlreadyRegistered = "Already register pid! %d";

// Splits a request at every blank (0x20). Every blank ends a token, so two blanks give an empty token
// between them; the result always has at least one token.
std::vector<std::string> splitRequest(std::string_view request);

// Handles one request text on the connection socket: logs it, acts on its command and replies. A command
// with too few words or an empty client or module name is answered "Failed" and acts on nothing. False
// when the connection is to be closed (after connect and isconnect).
bool handleRequest(Server& server, int socket, const std::string& request);

// Body of one connection thread: reads requests from socket, logs each, acts on it and replies, until a
// connect or isconnect was handled, 11 reads in a row brought no data, or nothing came for the server's
// idle limit. Ends the connection with an orderly close (never a reset) through server.endConnection.
void handleConnection(Server* server, int socket);
