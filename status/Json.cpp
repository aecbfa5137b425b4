#include "status/Json.h"

#include <cstdio>

#include "status/Utf8.h"

namespace status {

void appendJsonString(std::string& out, std::string_view text) {
    std::string valid;
    appendValidUtf8(valid, text);
    out += '"';
    for (char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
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
    }
    out += '"';
}

}  // namespace status
