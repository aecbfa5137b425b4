#include "status/Json.h"

#include <cstdio>

#include "status/Utf8.h"

namespace status {

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Copied when it is UTF-8, else one U+FFFD for the byte.
            const std::size_t length = utf8SequenceLength(text, at);
            if (length == 0) {
                // These are the three UTF-8 bytes of U+FFFD. Only the one bad byte is consumed, so
                // the next byte is tried afresh.
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || c == '<' || c == '>' || c == '&' || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
        ++at;
    }
    out += '"';
}

}  // namespace status
