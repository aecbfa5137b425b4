#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Whether given equals secret, in a time that depends on the secret's length only, never on where the first
// difference is: for passwords' hashes and tokens.
bool sameSecret(std::string_view given, std::string_view secret);

#include "base/Clock.h"

// The web config's users, checked against "Authorization: Basic ..." headers with the C library's bcrypt
// (crypt_r). The time a refusal takes does not tell whether the user or the password was wrong: an unknown
// user's password is hashed as well. A header that verified is remembered, as a digest, for kCacheTime, so
// that frequent scrapes do not pay bcrypt each time.
//
// Owned by the status listener's access rules; any of its threads may call verify.
class BasicAuth {
public:
    static constexpr auto kCacheTime = std::chrono::minutes(1);
    static constexpr std::size_t kCacheLimit = 256;  // headers remembered at most

    // The cache's times are clock's steady ones; clock must outlive this.
    explicit BasicAuth(std::map<std::string, std::string> users, const base::Clock& clock = base::Clock::system());
    BasicAuth(const BasicAuth&) = delete;
    BasicAuth& operator=(const BasicAuth&) = delete;

    bool empty() const { return users_.empty(); }
    // The user an Authorization header value names with the right password; empty otherwise.
    std::string verify(const std::string& header);

    // Whether password hashes to hash under crypt_r (bcrypt for the hashes the web config allows).
    static bool matches(const std::string& password, const std::string& hash);

private:
    struct Remembered {
        std::string user;
        std::chrono::steady_clock::time_point until;
    };

    const std::map<std::string, std::string> users_;  // name -> bcrypt hash
    const base::Clock& clock_;
    std::mutex cacheMutex_;
    std::map<std::string, Remembered> cache_;  // Guarded by cacheMutex_; by the header's SHA-256
};
