#include "util/Json.h"

#include <json/json.h>

#include <cstdio>
#include <memory>

#include "util/Utf8.h"

namespace util {

base::Status parseJson(std::string_view text, Json::Value& root, bool rejectDuplicateKeys) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = kMaxJsonDepth;
    builder["rejectDupKeys"] = rejectDuplicateKeys;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return {};
    } catch (const Json::Exception&) {
        // The reader throws rather than failing when the nesting passes its stack limit.
        return base::Status::failure("nested too deeply");
    }
    // "* Line 3, Column 5\n  Syntax error: ...": where the first error is.
    std::string first = errors.substr(0, errors.find('\n'));
    if (first.rfind("* ", 0) == 0) first.erase(0, 2);
    return base::Status::failure(first.empty() ? "not readable" : first);
}

namespace {

void appendEscaped(std::string& out, unsigned char byte, JsonStyle style) {
    if (style == JsonStyle::Plain) {
        switch (byte) {
            case '\n':
                out += "\\n";
                return;
            case '\r':
                out += "\\r";
                return;
            case '\t':
                out += "\\t";
                return;
        }
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
    out += escaped;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, JsonStyle style) {
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Copied when it is UTF-8, else one U+FFFD for the byte.
            const std::size_t length = utf8SequenceLength(text, at);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        const bool htmlSpecial = c == '<' || c == '>' || c == '&' || byte == 0x7F;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || (style == JsonStyle::InertInHtml && htmlSpecial)) {
            appendEscaped(out, byte, style);
        } else {
            out += c;
        }
        ++at;
    }
    out += '"';
}

}  // namespace util
