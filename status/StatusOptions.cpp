#include "status/StatusOptions.h"

#include "platform/Socket.h"

std::optional<StatusOptions> parseStatusAddress(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long number = std::stol(port);
    if (!platform::isTcpPort(number)) return std::nullopt;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        if (!platform::isIpv6Address(address)) return std::nullopt;
    } else if (!platform::isIpv4Address(address)) {
        return std::nullopt;
    }
    return StatusOptions{address, static_cast<std::uint16_t>(number), {}};
}

bool isLoopbackAddress(const std::string& address) { return platform::isLoopbackIp(address); }

std::string statusAddressText(const StatusOptions& options) {
    const bool v6 = options.address.find(':') != std::string::npos;
    return (v6 ? "[" + options.address + "]" : options.address) + ":" + std::to_string(options.port);
}
