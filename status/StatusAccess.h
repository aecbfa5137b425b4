#pragma once

#include <string>

#include "base/Status.h"
#include "status/StatusOptions.h"

// Who may read the status listener: anyone on a loopback address without a token file; with one, only
// requests that carry "Authorization: Bearer TOKEN". Loaded once at start, then read by the listener's
// threads without locks.
class StatusAccess {
public:
    // What a request told about itself.
    struct Request {
        std::string authorization;  // the Authorization header, empty when absent
    };

    // Checks the rule for the address options name and reads the token file. The failure is the end of
    // "Status listener not started: ...", naming the address or the file and the problem.
    base::Status load(const StatusOptions& options);

    bool allows(const Request& request) const;
    // The WWW-Authenticate header of a refusal.
    std::string challenge() const { return "Bearer realm=\"tallykeep\""; }

    // The token file's token, without the blanks around it. The failure says why the file cannot be used,
    // as the end of a sentence naming it: "is empty", "cannot be read: No such file or directory".
    static base::Result<std::string> readTokenFile(const std::string& path);
    // Constant-time comparison of an Authorization header value with "Bearer " + token.
    static bool authorized(const std::string& header, const std::string& token);

private:
    std::string token_;  // empty: none needed (loopback)
};
