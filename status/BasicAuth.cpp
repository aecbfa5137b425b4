/*
 * Checks HTTP Basic credentials against a fixed map of user names to crypt hashes. verify first
 * looks up a SHA-256 digest of the whole header in a mutex-guarded cache of recent successes. On a
 * miss it decodes the base64 "user:password" pair and runs crypt_r against that user's hash, or
 * the first user's when the name is unknown. A success is cached until kCacheTime passes, and the
 * whole cache is cleared once it holds kCacheLimit entries.
 */
#include "status/BasicAuth.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace {

constexpr std::string_view kScheme = "Basic ";

// Strips trailing '=' and packs 6 bits per character, emitting a byte whenever 8 or more are
// pending; leftover bits are dropped. "YQ==" gives 24 then 16, so 12 bits are pending and (bits >>
// 4) & 0xFF = 0x61, "a". Any other character, whitespace included, gives nullopt.
std::optional<std::string> base64Decoded(std::string_view text) {
    static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Keys the cache, so a remembered header holds no password in clear.
std::string digestOf(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Starts at 1 for unequal lengths, then always walks all of secret, reading given's missing bytes
// as 0. Differences are OR-ed together, so the loop never exits early.
bool sameSecret(std::string_view given, std::string_view secret) {
    volatile unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = difference | (other ^ static_cast<unsigned char>(secret[i]));
    }
    return difference == 0;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, const base::Clock& clock)
    : users_(std::move(users)), clock_(clock) {}

bool BasicAuth::matches(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();  // about 32 KiB: not on a worker's stack
    const char* hashed = crypt_r(password.c_str(), hash.c_str(), data.get());
    // crypt implementations signal failure with a string beginning with '*', which must never
    // count as a match.
    return hashed != nullptr && hashed[0] != '*' && sameSecret(hashed, hash);
}

std::string BasicAuth::verify(const std::string& header) {
    // With no users every header is refused. The scheme prefix is compared case-sensitively.
    if (users_.empty() || header.compare(0, kScheme.size(), kScheme) != 0) return {};
    const std::string digest = digestOf(header);
    const auto now = clock_.steadyNow();
    {
        std::lock_guard lock(cacheMutex_);
        const auto found = cache_.find(digest);
        // Expired entries stay in the map until it is cleared at the limit.
        if (found != cache_.end() && found->second.until > now) return found->second.user;
    }
    // A header that does not decode, or has no colon, yields an empty user and password but still
    // goes on to the hash. The split is at the first colon, so passwords may contain colons.
    const std::optional<std::string> pair = base64Decoded(std::string_view(header).substr(kScheme.size()));
    const std::size_t colon = pair ? pair->find(':') : std::string::npos;
    const std::string user = colon == std::string::npos ? std::string() : pair->substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : pair->substr(colon + 1);
    const auto known = users_.find(user);
    // An unknown user costs a hash too, against another user's, so that the time does not tell.
    const std::string& hash = known != users_.end() ? known->second : users_.begin()->second;
    // matches runs before the other checks, so every refusal costs one crypt_r call. users_ is not
    // empty here, as checked above.
    const bool right = matches(password, hash) && known != users_.end() && colon != std::string::npos;
    if (!right) return {};
    std::lock_guard lock(cacheMutex_);
    // Clearing everything keeps memory bounded; the cleared users only pay crypt_r once more.
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_[digest] = {user, now + kCacheTime};
    return user;
}
