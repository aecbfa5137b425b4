/*
 * Decides who may use the status listener. load runs once with the options: it rejects a
 * non-loopback address that has no credential at all, reads the token file, checks that admins are
 * web users, builds the Basic verifier and notes a plain-HTTP warning. decide is then called per
 * request, and reloadToken may replace the token concurrently, so token_ is read and written under
 * tokenMutex_. challenge picks the WWW-Authenticate scheme to match.
 */
#include "status/StatusAccess.h"

#include "platform/Console.h"
#include "platform/FileSystem.h"

namespace {

// A token is one line: a file far longer is no token file.
constexpr std::size_t kMaxTokenFileBytes = 4096;

}  // namespace

base::Status StatusAccess::load(const StatusOptions& options, const WebConfig& config, bool verifiedClients,
                                const base::Clock& clock) {
    loopback_ = isLoopbackAddress(options.address);
    verifiedClients_ = verifiedClients;
    const std::string where = statusAddressText(options);
    // A non-loopback address is accepted only with a token file, Basic users, or verified client
    // certificates.
    if (options.tokenFile.empty() && config.users.empty() && !verifiedClients && !loopback_) {
        return base::Status::failure(where +
                                     " is not a loopback address, so it needs --status-token-file, or "
                                     "basic_auth_users or RequireAndVerifyClientCert in --web.config.file");
    }
    // A token given is required also on loopback.
    if (!options.tokenFile.empty()) {
        base::Result<std::string> token = readTokenFile(options.tokenFile);
        if (!token.ok())
            return base::Status::failure("the token file " + options.tokenFile + " " + token.status().text());
        std::lock_guard lock(tokenMutex_);
        token_ = std::move(token.value());
        tokenFile_ = options.tokenFile;
    }
    for (const std::string& admin : options.admins) {
        // Admin rights are decided by Basic user name, so each admin must be a user in the web
        // config.
        if (!config.users.count(admin)) {
            return base::Status::failure("--status-admins names '" + admin +
                                         "', who is no user of the web config file");
        }
        admins_.insert(admin);
    }
    users_ = std::make_unique<BasicAuth>(config.users, clock);
    // The warning is only stored here. It applies when credentials are set on a non-loopback
    // address without TLS.
    if (!loopback_ && !config.tls && (!tokenFile_.empty() || !config.users.empty())) {
        warning_ = "Status listener warning: " + where +
                   " is served over plain HTTP, so passwords and tokens cross the network in the clear";
    }
    return {};
}

StatusAccess::Decision StatusAccess::decide(const Request& request) const {
    Decision decision;
    // user stays empty when no users are configured or verification fails.
    if (users_ && !users_->empty()) decision.user = users_->verify(request.authorization);
    std::string token;
    {
        std::lock_guard lock(tokenMutex_);
        // Copied under the lock so the comparison below runs without holding it.
        token = token_;
    }
    const bool named = !decision.user.empty() || (!token.empty() && authorized(request.authorization, token));
    const bool asked = !token.empty() || (users_ && !users_->empty());
    // When a token or users are configured, either credential suffices and nothing else does.
    // Otherwise, loopback allows everyone, and a TLS request allows access when client
    // certificates are verified.
    decision.allowed = asked ? named : loopback_ || (verifiedClients_ && request.tls);
    // A token alone never gives admin, because it leaves user empty.
    decision.adminUser = decision.allowed && admins_.count(decision.user) > 0;
    // Admin actions additionally need TLS or loopback.
    decision.admin = decision.adminUser && (request.tls || loopback_);
    return decision;
}

void StatusAccess::reloadToken() {
    if (tokenFile_.empty()) return;
    base::Result<std::string> token = readTokenFile(tokenFile_);
    if (!token.ok()) {
        platform::printWarningLine("Status token file " + tokenFile_ + " " + token.status().text() +
                                   "; the token it had stays in use");
        return;
    }
    std::lock_guard lock(tokenMutex_);
    // Compared before the move empties token.
    const bool changed = token.value() != token_;
    token_ = std::move(token.value());
    platform::printInfoLine("Status token file " + tokenFile_ +
                            " read again: " + (changed ? "the token changed" : "unchanged"));
}

std::string StatusAccess::challenge() const {
    // Users configured mean a Basic challenge. Otherwise, only a token can be asked for, so the
    // challenge is Bearer.
    if (users_ && !users_->empty()) return "Basic realm=\"tallykeep\", charset=\"UTF-8\"";
    return "Bearer realm=\"tallykeep\"";
}

base::Result<std::string> StatusAccess::readTokenFile(const std::string& path) {
    const auto file = platform::fileInfo(path);
    if (!file.ok()) return base::Status::failure("cannot be read", file.status().systemError());
    if (!file.value().regularFile) return base::Status::failure("is not a file");
    // A file readable or writable by group or others is refused outright.
    if (file.value().sharedAccess)
        return base::Status::failure("is readable or writable by group or others (chmod 600 it)");
    base::Result<std::string> content = platform::readWholeFile(path, kMaxTokenFileBytes);
    if (!content.ok()) {
        if (content.status().systemError() != 0) return base::Status::failure("cannot be read");
        return content.status();  // no longer a regular file, or too large
    }
    std::string token = std::move(content.value());
    const char* blanks = " \t\r\n";
    // For a file of only blanks, the first erase clears everything. find_last_not_of then gives
    // npos, npos + 1 is 0, the second erase changes nothing, and the check below reports "is
    // empty".
    token.erase(0, token.find_first_not_of(blanks));
    token.erase(token.find_last_not_of(blanks) + 1);
    if (token.empty()) return base::Status::failure("is empty");
    return token;
}

bool StatusAccess::authorized(const std::string& header, const std::string& token) {
    static constexpr std::string_view kScheme = "Bearer ";
    // The scheme must match "Bearer " exactly, case and single space included.
    if (token.empty() || header.size() < kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
        return false;
    }
    return sameSecret(std::string_view(header).substr(kScheme.size()), token);
}
