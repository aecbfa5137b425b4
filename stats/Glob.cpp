#include "stats/Glob.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/Utf8.h"

namespace stats {
namespace {

// A byte that is not part of a UTF-8 sequence becomes a value no code point has, so it matches only itself.
constexpr std::uint32_t kStrayByte = 0x110000;

std::vector<std::uint32_t> characters(std::string_view text) {
    std::vector<std::uint32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = util::utf8SequenceLength(text, i);
        if (length == 0) {
            out.push_back(kStrayByte + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        out.push_back(util::utf8CodePoint(text, i, length));
        i += length;
    }
    return out;
}

using Text = std::vector<std::uint32_t>;

// The set [ ... ] starting at pattern[at] (the '['): whether `c` is in it, and where the pattern goes on
// after it. False when the set has no closing ']': then '[' is an ordinary character.
bool matchSet(const Text& pattern, std::size_t at, std::uint32_t c, bool& in, std::size_t& after) {
    std::size_t i = at + 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) ++i;
    bool found = false;
    for (bool first = true; i < pattern.size(); first = false) {
        if (pattern[i] == ']' && !first) {
            in = found != negated;
            after = i + 1;
            return true;
        }
        std::uint32_t low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
        ++i;
        std::uint32_t high = low;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            std::size_t h = i + 1;
            if (pattern[h] == '\\' && h + 1 < pattern.size()) ++h;
            high = pattern[h];
            i = h + 1;
        }
        if (c >= low && c <= high) found = true;
    }
    return false;
}

}  // namespace

bool globMatches(std::string_view patternText, std::string_view nameText) {
    const Text pattern = characters(patternText), name = characters(nameText);
    // The classic matcher: on a mismatch, let the last '*' take one more character and go on from there.
    constexpr std::size_t kNoStar = SIZE_MAX;
    std::size_t p = 0, n = 0, starP = kNoStar, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const std::uint32_t c = pattern[p];
            if (c == '*') {
                starP = p++;
                starN = n;
                continue;
            }
            if (c == '?') {
                ++p;
                ++n;
                continue;
            }
            bool in = false;
            std::size_t after = 0;
            if (c == '[' && matchSet(pattern, p, name[n], in, after)) {
                if (in) {
                    p = after;
                    ++n;
                    continue;
                }
            } else {
                const bool escaped = c == '\\' && p + 1 < pattern.size();
                if (pattern[p + escaped] == name[n]) {
                    p += 1 + escaped;
                    ++n;
                    continue;
                }
            }
        }
        if (starP == kNoStar) return false;
        p = starP + 1;
        n = ++starN;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string_view literalPrefix(std::string_view pattern) {
    return pattern.substr(0, std::min(pattern.size(), pattern.find_first_of("*?[\\")));
}

}  // namespace stats
