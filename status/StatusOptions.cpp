/*
 * Parses the status listener's command-line options and checks them once the whole command line
 * has been read. The program's own argument loop calls take() for each entry; take() records the
 * raw value of any of the five options and keeps only the first problem it sees. After the last
 * argument, finish() reports that problem if there was one, requires --status whenever another
 * status option was given, validates ADDR:PORT through parseStatusAddress, and splits
 * --status-admins on commas. statusAddressText turns the stored address back into text, putting an
 * IPv6 address in brackets.
 */
#include "status/StatusOptions.h"

#include <string_view>

#include "platform/Socket.h"

namespace {

constexpr std::string_view kStatusOption = "--status";
constexpr std::string_view kTokenOption = "--status-token-file";
constexpr std::string_view kWebConfigOption = "--web.config.file";
constexpr std::string_view kAdminsOption = "--status-admins";
constexpr std::string_view kReportsOption = "--reports-dir";

// Matches "--name" exactly or "--name=..." only. For example, --status-token-file does not match
// --status, because the character after the name is '-' and not '='.
bool isOption(std::string_view argument, std::string_view name) {
    return argument == name ||
           (argument.size() > name.size() && argument.substr(0, name.size()) == name && argument[name.size()] == '=');
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; advances i past it.
std::optional<std::string> optionValue(std::string_view name, int argc, const char* const* argv, int& i) {
    const std::string_view argument = argv[i];
    if (argument == name) {
        // A bare option name given as the last argument has no value, so the result is nullopt,
        // which take reports as needing a value.
        if (i + 1 >= argc) return std::nullopt;
        return std::string(argv[++i]);
    }
    // In "--name=VALUE" the value is everything after '='. "--status=" gives an empty string,
    // which take also reports as needing a value.
    return std::string(argument.substr(name.size() + 1));
}

}  // namespace

const char* const StatusOptionParser::kHelp =
    "  --status ADDR:PORT         also serve the live status over HTTP on ADDR:PORT (e.g. 127.0.0.1:9529;\n"
    "                             an IPv6 address in brackets): /metrics for Prometheus, /api/v1/status,\n"
    "                             /api/v1/uses, /api/v1/modules and a status page at /\n"
    "  --status-token-file FILE   the file holding the token every status request must send as\n"
    "                             \"Authorization: Bearer TOKEN\"; readable by its owner only\n"
    "  --web.config.file FILE     the exporters' web config file: TLS, users with bcrypt passwords, headers\n"
    "                             (a non-loopback ADDR needs users, verified client certificates or a token)\n"
    "  --status-admins USER,...   the web config users who may end a use (the End button of the status page,\n"
    "                             or POST /api/v1/uses/end with the header \"X-Tallykeep-Action: end\"); only\n"
    "                             over TLS or on a loopback ADDR\n"
    "  --reports-dir DIR          also serve the monthly reports of tallykeep-stats --monthly-report DIR,\n"
    "                             read-only under /reports/, behind the same access as the rest\n";

bool StatusOptionParser::take(int argc, const char* const* argv, int& i) {
    const std::string_view argument = argv[i];
    struct Slot {
        std::string_view name;
        std::optional<std::string>& value;
    };
    // Each slot binds a reference to one member, so a single loop handles all five options.
    for (Slot slot :
         {Slot{kStatusOption, address_}, Slot{kTokenOption, tokenFile_}, Slot{kWebConfigOption, webConfigFile_},
          Slot{kAdminsOption, admins_}, Slot{kReportsOption, reportsDir_}}) {
        if (!isOption(argument, slot.name)) continue;
        // The repeat is noted before the value is replaced. A second occurrence still overwrites
        // the first, but it is reported, and across all options only the first problem is kept.
        const bool twice = slot.value.has_value();
        slot.value = optionValue(slot.name, argc, argv, i);
        if (problem_.empty() && twice) problem_ = std::string(slot.name) + " given twice";
        if (problem_.empty() && (!slot.value || slot.value->empty())) {
            problem_ = std::string(slot.name) + " needs a value";
        }
        // A missing value becomes an empty string so that has_value() stays true. finish() relies
        // on that to see the option was given, and a later repeat still counts as "given twice".
        if (!slot.value) slot.value = std::string();
        return true;
    }
    return false;
}

base::Result<std::optional<StatusOptions>> StatusOptionParser::finish() const {
    if (!problem_.empty()) return base::Status::failure(problem_);
    if (!address_) {
        // No status option at all means no listener, which is not an error.
        if (!tokenFile_ && !webConfigFile_ && !admins_ && !reportsDir_) return std::optional<StatusOptions>();
        // When several options are given without --status, the message names the first present in
        // this fixed order.
        const std::string_view given = tokenFile_       ? kTokenOption
                                       : webConfigFile_ ? kWebConfigOption
                                       : admins_        ? kAdminsOption
                                                        : kReportsOption;
        return base::Status::failure(std::string(given) + " needs --status");
    }
    std::optional<StatusOptions> options = parseStatusAddress(*address_);
    if (!options) {
        return base::Status::failure(
            "--status wants ADDR:PORT with a numeric address and a port from 1 to 65535, not '" + *address_ + "'");
    }
    if (tokenFile_) options->tokenFile = *tokenFile_;
    if (webConfigFile_) options->webConfigFile = *webConfigFile_;
    if (reportsDir_) options->reportsDir = *reportsDir_;
    if (admins_) {
        if (!webConfigFile_)
            return base::Status::failure("--status-admins needs --web.config.file, whose users they are");
        // The list is split on commas. For example, "u1,u2" gives two users, while "u1,,u2", ",u1"
        // and "u1," fail on the empty name.
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = admins_->find(',', from);
            const std::string user =
                admins_->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (user.empty())
                return base::Status::failure("--status-admins wants USER[,USER...], not '" + *admins_ + "'");
            options->admins.push_back(user);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    return options;
}

std::optional<StatusOptions> parseStatusAddress(const std::string& text) {
    // The last colon splits off the port, so an IPv6 address with colons of its own still splits
    // correctly: "[::1]:9529" gives "[::1]" and "9529".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // At most five digits keeps std::stol well within range; whether the number is a valid port is
    // left to platform::isTcpPort.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long number = std::stol(port);
    if (!platform::isTcpPort(number)) return std::nullopt;
    // Brackets mark an IPv6 address and are removed before checking. An IPv6 address without
    // brackets fails, because it is tested as IPv4.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        if (!platform::isIpv6Address(address)) return std::nullopt;
    } else if (!platform::isIpv4Address(address)) {
        return std::nullopt;
    }
    StatusOptions options;
    options.address = address;
    options.port = static_cast<std::uint16_t>(number);
    return options;
}

bool isLoopbackAddress(const std::string& address) { return platform::isLoopbackIp(address); }

std::string statusAddressText(const StatusOptions& options) {
    // Only an IPv6 address contains a colon. For example, "::1" with port 9529 gives "[::1]:9529".
    const bool v6 = options.address.find(':') != std::string::npos;
    return (v6 ? "[" + options.address + "]" : options.address) + ":" + std::to_string(options.port);
}
