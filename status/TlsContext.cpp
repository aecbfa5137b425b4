/*
 * Builds an OpenSSL server context from the web config's TLS settings and swaps in a new one when
 * the certificate or key file changes. create runs load once and starts the check clock.
 * newSession first calls reloadIfChanged, which compares file stamps with loaded_ at most once per
 * kCheckInterval and calls load when they differ. load builds a whole new SSL_CTX under its own
 * deleter, so every failure leaves context_ as it was. Only a complete context replaces the old
 * one and records the stamps it read.
 */
#include "status/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

#include "platform/Console.h"

namespace {

// OpenSSL's reason for the last failure on this thread, emptying its queue.
std::string openSslError() {
    // The whole queue is drained so that leftover errors are not reported by a later, unrelated
    // failure on this thread.
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text = line;  // the last is the nearest to the call
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

// Asks for a certificate without judging it: the toolkit's RequestClientCert and RequireAnyClientCert.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// Lets each early return in load release the half-built context.
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

// lastCheck_ starts only after a successful load, so the first connections within kCheckInterval
// do not look at the files again.
base::Result<std::unique_ptr<TlsContext>> TlsContext::create(const WebConfig::Tls& settings, const base::Clock& clock) {
    std::unique_ptr<TlsContext> context(new TlsContext(settings, clock));
    if (base::Status loaded = context->load(); !loaded.ok()) return loaded;
    context->lastCheck_ = clock.steadyNow();
    return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

// Only the certificate and key are watched; a changed client_ca_file does not trigger a reload.
TlsContext::Files TlsContext::files() const {
    return {platform::fileStamp(settings_.certFile), platform::fileStamp(settings_.keyFile)};
}

base::Status TlsContext::load() {
    // The stamps are taken before the files are read. A file rewritten during load then differs at
    // the next check and is loaded again.
    const Files seen = files();
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
    if (!context) return base::Status::failure("cannot make a TLS context: " + openSslError());
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Lets a write that must be retried after SSL_ERROR_WANT_WRITE pass a buffer at another
    // address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A maxVersion of 0 lets OpenSSL use the newest version it supports.
    if (SSL_CTX_set_min_proto_version(ctx, settings_.minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, settings_.maxVersion) != 1) {
        return base::Status::failure("has TLS versions OpenSSL cannot serve: " + openSslError());
    }
    // OpenSSL opens them by name, and would wait on a FIFO put in a file's place.
    for (const auto& [key, file] : {std::pair<const char*, const std::string&>{"cert_file", settings_.certFile},
                                    {"key_file", settings_.keyFile},
                                    {"client_ca_file", settings_.clientCaFile}}) {
        if (file.empty()) continue;
        if (const base::Status readable = platform::readableFile(file); !readable)
            return base::Status::failure(std::string("names a ") + key + " " + file +
                                         " that does not load: " + readable.text());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, settings_.certFile.c_str()) != 1) {
        return base::Status::failure("names a cert_file " + settings_.certFile +
                                     " that does not load: " + openSslError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, settings_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return base::Status::failure("names a key_file " + settings_.keyFile +
                                     " that does not load: " + openSslError());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return base::Status::failure("names a key_file " + settings_.keyFile + " that does not match its cert_file");
    }
    if (!settings_.clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, settings_.clientCaFile.c_str(), nullptr) != 1) {
            return base::Status::failure("names a client_ca_file " + settings_.clientCaFile +
                                         " that does not load: " + openSslError());
        }
        // The CA names are sent in the certificate request so that clients can pick a matching
        // certificate.
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(settings_.clientCaFile.c_str()));
    }
    using Auth = WebConfig::ClientAuth;
    // Request and RequireAny accept any certificate through the callback whatever its chain. The
    // two Verify modes use OpenSSL's own check against the loaded CA file.
    switch (settings_.clientAuth) {
        case Auth::NoClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
            break;
        case Auth::RequestClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
            break;
        case Auth::RequireAnyClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
            break;
        case Auth::VerifyClientCertIfGiven:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            break;
        case Auth::RequireAndVerifyClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            break;
    }
    // One listener, one context: sessions may be resumed.
    static const unsigned char kSessionContext[] = "tallykeep-status";
    // The size minus one leaves out the string's terminating NUL.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // The old context is released only now that its replacement is complete. Sessions made from it
    // hold their own reference.
    SSL_CTX_free(context_);
    context_ = context.release();
    loaded_ = seen;
    return {};
}

void TlsContext::reloadIfChanged() {
    const auto now = clock_.steadyNow();
    // With a one-second interval, connections 0.3 s and 0.9 s after the last check skip the file
    // stat, and one at 1.2 s performs it.
    if (now - lastCheck_ < kCheckInterval) return;
    lastCheck_ = now;
    const Files seen = files();
    if (seen == loaded_) return;
    if (base::Status loaded = load(); !loaded.ok()) {
        loaded_ = seen;  // said once; tried again when the files change again
        platform::printErrorLine("Status listener keeps its TLS certificate: the web config " + loaded.text());
    }
}

SSL* TlsContext::newSession(int socket) {
    // The reload comes first so the new connection gets the newest certificate.
    reloadIfChanged();
    SSL* session = SSL_new(context_);
    if (session == nullptr) return nullptr;
    // On failure the session is freed here, so the caller only ever owns a usable session or
    // nothing.
    if (SSL_set_fd(session, socket) != 1) {
        SSL_free(session);
        return nullptr;
    }
    // The handshake then runs as the server on the first read or write.
    SSL_set_accept_state(session);
    return session;
}
