#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Where the status listener serves, as the command line gave it: --status ADDR:PORT and
// --status-token-file FILE.
struct StatusOptions {
    std::string address;  // a numeric IPv4 or IPv6 address, without brackets
    std::uint16_t port = 0;
    std::string tokenFile;  // empty: none given
};

// ADDR:PORT with ADDR a numeric IPv4 address or an IPv6 address in brackets ([::1]:9529) and PORT
// from 1 to 65535. nullopt for anything else.
std::optional<StatusOptions> parseStatusAddress(const std::string& text);

// ADDR:PORT as people read it, an IPv6 address in brackets: "127.0.0.1:9529", "[::1]:9529".
std::string statusAddressText(const StatusOptions& options);

// True for 127.0.0.0/8 and ::1: only this machine can reach the listener.
bool isLoopbackAddress(const std::string& address);
