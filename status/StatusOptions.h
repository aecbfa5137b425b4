#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"

// Where and how the status listener serves, as the command line gave it: --status ADDR:PORT,
// --status-token-file FILE, --web.config.file FILE, --status-admins USER[,USER...] and --reports-dir DIR.
struct StatusOptions {
    std::string address;  // a numeric IPv4 or IPv6 address, without brackets
    std::uint16_t port = 0;
    std::string tokenFile;            // empty: none given
    std::string webConfigFile;        // empty: none given
    std::vector<std::string> admins;  // web config users who may change things
    std::string reportsDir;           // the monthly reports served under /reports/; empty: none
};

// The status listener's part of a program's command line, for every program that has the listener. Each
// option is "--name VALUE" or "--name=VALUE". One parser per command line, on one thread.
class StatusOptionParser {
public:
    // The options' lines for a usage text, each "  --name ...  what it does".
    static const char* const kHelp;

    // When argv[i] is a status option, takes it and its value (advancing i past the value) and returns
    // true; the problem, if any ("--status given twice", "--status needs a value"), is kept for finish.
    // False for any other argument.
    bool take(int argc, const char* const* argv, int& i);
    // After the last argument: the options, nullopt when no status option was given, or the first problem
    // as the text a usage error shows.
    base::Result<std::optional<StatusOptions>> finish() const;

private:
    std::optional<std::string> address_, tokenFile_, webConfigFile_, admins_, reportsDir_;
    std::string problem_;
};

// ADDR:PORT with ADDR a numeric IPv4 address or an IPv6 address in brackets ([::1]:9529) and PORT
// from 1 to 65535. nullopt for anything else.
std::optional<StatusOptions> parseStatusAddress(const std::string& text);

// ADDR:PORT as people read it, an IPv6 address in brackets: "127.0.0.1:9529", "[::1]:9529".
std::string statusAddressText(const StatusOptions& options);

// True for 127.0.0.0/8 and ::1: only this machine can reach the listener.
bool isLoopbackAddress(const std::string& address);
