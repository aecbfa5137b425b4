#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Status.h"

// The exporters' web configuration file (--web.config.file), read as the Prometheus exporter toolkit
// documents it: tls_server_config, http_server_config and basic_auth_users, with the toolkit's defaults.
// Relative file names are taken from the folder of the config file. A key the toolkit does not know is an
// error naming it; so is one it knows that this program cannot honour (cipher_suites, client_allowed_sans,
// ...), since ignoring it would serve less safely than asked.
struct WebConfig {
    enum class ClientAuth {
        NoClientCert,
        RequestClientCert,
        RequireAnyClientCert,
        VerifyClientCertIfGiven,
        RequireAndVerifyClientCert,
    };
    // TLS protocol versions as OpenSSL numbers them (TLS1_2_VERSION ...).
    struct Tls {
        std::string certFile;
        std::string keyFile;
        std::string clientCaFile;  // empty: none
        ClientAuth clientAuth = ClientAuth::NoClientCert;
        int minVersion = 0x0303;  // TLS 1.2, the toolkit's default
        int maxVersion = 0;       // 0: the newest OpenSSL has
    };

    std::optional<Tls> tls;
    std::map<std::string, std::string> users;                  // user name -> bcrypt hash
    std::vector<std::pair<std::string, std::string>> headers;  // added to every response
};

// Reads and checks path. The failure names the problem (and the key or file), as the end of a sentence
// beginning "the web config file PATH ...": "has an unknown key 'tls_server_config.cert'".
base::Result<WebConfig> readWebConfig(const std::string& path);
