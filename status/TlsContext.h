#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/Status.h"
#include "platform/FileSystem.h"
#include "status/WebConfig.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The status listener's TLS settings as an OpenSSL server context: certificate and key, protocol versions and
// client certificates as the web config's tls_server_config asks. The certificate and key are re-read when
// their files change, looked at no more than once per kCheckInterval when a connection arrives; a pair that
// does not load (a renewal half written) keeps the one in force and says so once on standard error.
//
// Owned by the status listener; newSession is called on its accepting thread only. Sessions already made
// keep what they were made with.
class TlsContext {
public:
    static constexpr auto kCheckInterval = std::chrono::seconds(1);

    // The failure names the file or setting that cannot be used. The files are looked at again by clock's
    // steady time; clock must outlive the context.
    static base::Result<std::unique_ptr<TlsContext>> create(const WebConfig::Tls& settings, const base::Clock& clock);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A server session on socket, not yet shaken hands; null when OpenSSL cannot make one. The caller frees it.
    SSL* newSession(int socket);
    // Whether a request over TLS came with a client certificate the CA file verified.
    bool verifiesClients() const { return settings_.clientAuth == WebConfig::ClientAuth::RequireAndVerifyClientCert; }

private:
    struct Files {
        platform::FileStamp cert, key;
        bool operator==(const Files&) const = default;
    };
    TlsContext(WebConfig::Tls settings, const base::Clock& clock) : settings_(std::move(settings)), clock_(clock) {}
    base::Status load();
    Files files() const;
    void reloadIfChanged();

    const WebConfig::Tls settings_;
    const base::Clock& clock_;
    SSL_CTX* context_ = nullptr;  // the one in force
    Files loaded_;
    std::chrono::steady_clock::time_point lastCheck_;
};
