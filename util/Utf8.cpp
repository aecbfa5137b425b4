/*
 * Checks and repairs UTF-8. utf8SequenceLength checks one sequence; appendValidUtf8 and validUtf8
 * walk the text with it, copying good sequences and replacing each bad byte with U+FFFD.
 * utf8CodePoint decodes a sequence already checked.
 */
#include "util/Utf8.h"

namespace util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    // at must be below text.size(), because byte(0) is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < left && byte(i) >= low && byte(i) <= high;
    };
    // Leads C0 and C1 are excluded, since they could only form overlong two-byte forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 the second byte must be at least A0, which rules out overlong forms; after ED
        // it is capped at 9F, which excludes the surrogates.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 the second byte must be at least 90, which rules out overlong forms; after F4
        // it is capped at 8F, so nothing passes above U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

std::uint32_t utf8CodePoint(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // For length 2 the lead is masked with 0x1F; for "\xC3\xA9" this gives 0x03 << 6 | 0x29 =
    // 0xE9.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return code;
}

void appendValidUtf8(std::string& out, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;  // the usual case: ASCII
    out.append(text.substr(0, at));
    while (at < text.size()) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Only one byte is replaced, so the next byte is checked afresh as a lead; a truncated
            // "\xE2\x82" therefore yields two U+FFFD.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendValidUtf8(out, text);
    return out;
}

}  // namespace util
