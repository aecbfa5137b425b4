#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/Status.h"
#include "status/BasicAuth.h"
#include "status/StatusOptions.h"
#include "status/WebConfig.h"

// Who may read the status listener, and who may change things. Ways to tell who asks: the token file's
// "Authorization: Bearer TOKEN", the web config's users ("Authorization: Basic ..."), and client
// certificates the TLS handshake verified (RequireAndVerifyClientCert). With a token or users, a request
// needs one of them; without, it is served when the address is a loopback one or the handshake verified
// its certificate. A non-loopback address without any of these is refused at start, since TLS alone
// encrypts but identifies nobody.
//
// Admins are users named by --status-admins; their actions are served only over TLS or on a loopback
// address. Loaded once at start, then called by the listener's threads; only the token changes later.
class StatusAccess {
public:
    // What a request told about itself.
    struct Request {
        std::string authorization;  // the Authorization header, empty when absent
        bool tls = false;
    };
    struct Decision {
        bool allowed = false;
        bool adminUser = false;  // the user is one of --status-admins
        bool admin = false;      // ... and may change things over this connection (TLS or loopback)
        std::string user;        // the web config user, when one was named
    };

    // Checks the rules for the address options name, reads the token file and takes config's users. The
    // failure is the end of "Status listener not started: ...", naming the address or the file and the
    // problem. Success may come with a warning line for standard error, when secrets travel in the clear.
    // The users' verified headers are remembered by clock, which must outlive this.
    base::Status load(const StatusOptions& options, const WebConfig& config, bool verifiedClients,
                      const base::Clock& clock);
    const std::string& warning() const { return warning_; }

    Decision decide(const Request& request) const;
    // Reads the token file again (a reload asked for by the administrator), with one line on standard
    // error saying what came of it; a file that cannot be used now keeps the token it had. Any thread.
    void reloadToken();
    // The WWW-Authenticate header of a refusal.
    std::string challenge() const;

    // The token file's token, without the blanks around it. The failure says why the file cannot be used,
    // as the end of a sentence naming it: "is empty", "cannot be read: No such file or directory".
    static base::Result<std::string> readTokenFile(const std::string& path);
    // Constant-time comparison of an Authorization header value with "Bearer " + token.
    static bool authorized(const std::string& header, const std::string& token);

private:
    std::string tokenFile_;  // empty: none given
    mutable std::mutex tokenMutex_;
    std::string token_;  // empty: none. Guarded by tokenMutex_.
    std::unique_ptr<BasicAuth> users_;
    std::set<std::string> admins_;
    bool loopback_ = true;
    bool verifiedClients_ = false;
    std::string warning_;
};
