#include "status/StatusAccess.h"

#include <fstream>
#include <sstream>

#include "platform/FileSystem.h"

base::Status StatusAccess::load(const StatusOptions& options) {
    if (options.tokenFile.empty() && !isLoopbackAddress(options.address)) {
        return base::Status::failure(statusAddressText(options) +
                                     " is not a loopback address, so it needs --status-token-file");
    }
    // A token given is required also on loopback.
    if (!options.tokenFile.empty()) {
        base::Result<std::string> token = readTokenFile(options.tokenFile);
        if (!token.ok())
            return base::Status::failure("the token file " + options.tokenFile + " " + token.status().text());
        token_ = std::move(token.value());
    }
    return {};
}

bool StatusAccess::allows(const Request& request) const {
    return token_.empty() || authorized(request.authorization, token_);
}

base::Result<std::string> StatusAccess::readTokenFile(const std::string& path) {
    const auto file = platform::fileInfo(path);
    if (!file.ok()) return base::Status::failure("cannot be read", file.status().systemError());
    if (!file.value().regularFile) return base::Status::failure("is not a file");
    if (file.value().sharedAccess)
        return base::Status::failure("is readable or writable by group or others (chmod 600 it)");
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) return base::Status::failure("cannot be read");
    std::string token = content.str();
    const char* blanks = " \t\r\n";
    token.erase(0, token.find_first_not_of(blanks));
    token.erase(token.find_last_not_of(blanks) + 1);
    if (token.empty()) return base::Status::failure("is empty");
    return token;
}

bool StatusAccess::authorized(const std::string& header, const std::string& token) {
    static constexpr std::string_view kScheme = "Bearer ";
    if (token.empty() || header.size() < kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
        return false;
    }
    const std::string_view given = std::string_view(header).substr(kScheme.size());
    // Time depends on the token's length only, never on where the first difference is.
    volatile unsigned char difference = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = difference | (other ^ static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
}
