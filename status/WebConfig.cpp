/*
 * Reads the web config YAML into a WebConfig and rejects anything this program cannot serve as
 * written. readWebConfig reads the file up to a size cap, parses it and checks the top-level keys.
 * It then hands each section to a helper that fills the config. The helpers throw Problem with the
 * end of an error sentence. A single catch turns that, or a YAML parse error, into a failed
 * Result. Named files are resolved against the config file's folder and must be readable when the
 * config is read, so the error names the key at fault.
 */
#include "status/WebConfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "platform/FileSystem.h"

namespace {

namespace fs = std::filesystem;

// A web config file holds a few dozen lines; a far larger one is refused unread.
constexpr std::size_t kMaxWebConfigBytes = std::size_t{1} << 20;

// Thrown inside the reader only, caught once in readWebConfig.
struct Problem {
    // The end of a sentence that begins with the config file's path, such as "has an unknown key
    // 'x'".
    std::string text;
};

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The toolkit's keys this program cannot honour; a config naming one is refused rather than half served.
const std::set<std::string> kUnsupported = {
    "tls_server_config.cert",
    "tls_server_config.key",
    "tls_server_config.cipher_suites",
    "tls_server_config.curve_preferences",
    "tls_server_config.client_allowed_sans",
    "rate_limit",
};

// Checks that node is a map whose keys are all in known, naming the first other key with its path.
void onlyKeys(const YAML::Node& node, const std::string& where, const std::set<std::string>& known) {
    // An absent or null section counts as empty and passes.
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) throw Problem{"has '" + where + "' that is not a map"};
    for (const auto& entry : node) {
        const std::string key = entry.first.as<std::string>();
        // With where "tls_server_config" and key "cert", the path is "tls_server_config.cert".
        // kUnsupported is tested first, so the message says the key is unsupported rather than
        // unknown. At the top level where is empty, so "rate_limit" matches as it stands.
        const std::string path = where.empty() ? key : where + "." + key;
        if (kUnsupported.count(path)) throw Problem{"sets '" + path + "', which this program does not support"};
        if (!known.count(key)) throw Problem{"has an unknown key '" + path + "'"};
    }
}

std::string text(const YAML::Node& node, const std::string& path) {
    // Absent and null both give an empty string, which callers treat as unset. Numbers and
    // booleans are scalars and come back as their text.
    if (!node || node.IsNull()) return {};
    if (!node.IsScalar()) throw Problem{"has '" + path + "' that is not a string"};
    return node.as<std::string>();
}

// A file the config names, relative to the config file's folder, and readable now.
std::string fileOf(const YAML::Node& node, const std::string& path, const fs::path& folder) {
    const std::string name = text(node, path);
    if (name.empty()) return {};
    // With the config at /etc/x/web.yml, cert_file "tls/c.pem" becomes /etc/x/tls/c.pem, and an
    // absolute name is kept as written.
    const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
    if (const base::Status readable = platform::readableFile(file.string()); !readable) {
        // An operating system error gives a generic reason; any other refusal uses readableFile's
        // own message.
        const std::string why = readable.systemError() != 0 ? "cannot be read" : readable.message();
        throw Problem{"names " + path + " " + file.string() + ", which " + why};
    }
    return file.string();
}

int tlsVersion(const std::string& name, const std::string& path) {
    // The values are the OpenSSL protocol numbers that WebConfig::Tls stores. Names must match
    // exactly, so "tls12" is refused.
    static const std::map<std::string, int> kVersions = {
        {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};
    const auto found = kVersions.find(name);
    if (found == kVersions.end()) throw Problem{"has an unknown TLS version '" + name + "' in " + path};
    return found->second;
}

WebConfig::ClientAuth clientAuth(const std::string& name) {
    using Auth = WebConfig::ClientAuth;
    // The empty name covers an absent client_auth_type, since text returns empty for a missing
    // key.
    static const std::map<std::string, Auth> kKinds = {
        {"", Auth::NoClientCert},
        {"NoClientCert", Auth::NoClientCert},
        {"RequestClientCert", Auth::RequestClientCert},
        {"RequireAnyClientCert", Auth::RequireAnyClientCert},
        {"VerifyClientCertIfGiven", Auth::VerifyClientCertIfGiven},
        {"RequireAndVerifyClientCert", Auth::RequireAndVerifyClientCert}};
    const auto found = kKinds.find(name);
    if (found == kKinds.end()) throw Problem{"has an unknown tls_server_config.client_auth_type '" + name + "'"};
    return found->second;
}

WebConfig::Tls tlsOf(const YAML::Node& node, const fs::path& folder) {
    onlyKeys(node, "tls_server_config",
             {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version",
              "prefer_server_cipher_suites"});
    WebConfig::Tls tls;
    tls.certFile = fileOf(node["cert_file"], "tls_server_config.cert_file", folder);
    tls.keyFile = fileOf(node["key_file"], "tls_server_config.key_file", folder);
    // fileOf has already thrown for a named file that cannot be read, so these checks fire only
    // when the key is missing or empty.
    if (tls.certFile.empty()) throw Problem{"has tls_server_config without cert_file"};
    if (tls.keyFile.empty()) throw Problem{"has tls_server_config without key_file"};
    tls.clientCaFile = fileOf(node["client_ca_file"], "tls_server_config.client_ca_file", folder);
    tls.clientAuth = clientAuth(text(node["client_auth_type"], "tls_server_config.client_auth_type"));
    const bool verifies = tls.clientAuth == WebConfig::ClientAuth::VerifyClientCertIfGiven ||
                          tls.clientAuth == WebConfig::ClientAuth::RequireAndVerifyClientCert;
    // Only the two verifying modes need a CA file; Request and RequireAny accept any certificate.
    if (verifies && tls.clientCaFile.empty()) {
        throw Problem{"has a client_auth_type that verifies certificates but no client_ca_file"};
    }
    if (const std::string min = text(node["min_version"], "tls_server_config.min_version"); !min.empty()) {
        tls.minVersion = tlsVersion(min, "tls_server_config.min_version");
    }
    if (const std::string max = text(node["max_version"], "tls_server_config.max_version"); !max.empty()) {
        tls.maxVersion = tlsVersion(max, "tls_server_config.max_version");
        // The check runs only when max_version is set and compares it with min_version or its
        // default. With no min_version given, a max_version of TLS11 (0x0302) is below the default
        // 0x0303 and is refused.
        if (tls.maxVersion < tls.minVersion) throw Problem{"has a max_version below its min_version"};
    }
    return tls;
}

// The toolkit's set of headers an admin may add, and the values it allows where it limits them.
void addHeaders(const YAML::Node& node, WebConfig& config) {
    // An empty list allows any value. Otherwise the value is lowercased for the comparison, so
    // "DENY" passes and is stored as written.
    static const std::map<std::string, std::vector<std::string>> kAllowed = {
        {"Strict-Transport-Security", {}},
        {"X-Content-Type-Options", {"nosniff"}},
        {"X-Frame-Options", {"deny", "sameorigin"}},
        {"X-XSS-Protection", {}},
        {"Content-Security-Policy", {}},
    };
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) throw Problem{"has 'http_server_config.headers' that is not a map"};
    for (const auto& entry : node) {
        const std::string name = entry.first.as<std::string>();
        const auto allowed = kAllowed.find(name);
        if (allowed == kAllowed.end()) throw Problem{"sets the header '" + name + "', which cannot be configured"};
        const std::string value = text(entry.second, "http_server_config.headers." + name);
        const auto& values = allowed->second;
        // A CR or LF would split the response header into extra lines.
        if (value.find_first_of("\r\n") != std::string::npos ||
            (!values.empty() && std::find(values.begin(), values.end(), lower(value)) == values.end())) {
            throw Problem{"has an invalid value for the header '" + name + "'"};
        }
        config.headers.emplace_back(name, value);
    }
}

void addUsers(const YAML::Node& node, WebConfig& config) {
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) throw Problem{"has 'basic_auth_users' that is not a map"};
    for (const auto& entry : node) {
        const std::string user = entry.first.as<std::string>();
        const std::string hash = text(entry.second, "basic_auth_users." + user);
        // A bcrypt hash is 60 characters long and begins with one of the three version prefixes.
        const bool bcrypt = hash.size() == 60 && (hash.compare(0, 4, "$2y$") == 0 || hash.compare(0, 4, "$2b$") == 0 ||
                                                  hash.compare(0, 4, "$2a$") == 0);
        if (!bcrypt) throw Problem{"has a password of user '" + user + "' that is not a bcrypt hash"};
        // Basic authentication splits user and password at the first ':', so a name holding one
        // could never match.
        if (user.empty() || user.find(':') != std::string::npos) {
            throw Problem{"has a user name that is empty or holds ':'"};
        }
        config.users[user] = hash;
    }
}

}  // namespace

base::Result<WebConfig> readWebConfig(const std::string& path) {
    try {
        // The size cap is passed to the read, so an oversized file is refused before YAML sees it.
        const base::Result<std::string> text = platform::readWholeFile(path, kMaxWebConfigBytes);
        if (!text.ok() && text.status().systemError() != 0)
            return base::Status::failure("cannot be read", text.status().systemError());
        // A failure with no system error keeps readWholeFile's own status and message.
        if (!text.ok()) return text.status();  // not a regular file, or too large
        const YAML::Node root = YAML::Load(text.value());
        WebConfig config;
        // An empty file gives the defaults: no TLS, no users and no extra headers.
        if (root.IsNull()) return config;
        onlyKeys(root, "", {"tls_server_config", "http_server_config", "basic_auth_users"});
        // fs::absolute resolves a relative config path against the working directory before its
        // folder is taken.
        const fs::path folder = fs::absolute(path).parent_path();
        if (root["tls_server_config"] && !root["tls_server_config"].IsNull()) {
            config.tls = tlsOf(root["tls_server_config"], folder);
        }
        const YAML::Node http = root["http_server_config"];
        onlyKeys(http, "http_server_config", {"headers", "http2"});
        // onlyKeys has already thrown for a non-map section, so this guard only skips an absent or
        // null one.
        if (http && http.IsMap()) addHeaders(http["headers"], config);
        addUsers(root["basic_auth_users"], config);
        return config;
    } catch (const Problem& problem) {
        return base::Status::failure(problem.text);
    } catch (const YAML::Exception& error) {
        return base::Status::failure("is not valid YAML: " + std::string(error.what()));
    }
}
