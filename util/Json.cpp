/*
 * Parses JSON text with jsoncpp under a depth cap and turns its error report into a one-line
 * status. Reads JSON files under a size cap, where a missing file that is not required gives an
 * empty optional. Writes JSON strings byte by byte: valid UTF-8 is copied, bad bytes become
 * U+FFFD, and control characters are escaped, as are HTML-significant ones in InertInHtml style.
 * JsonWriter builds its text in out_, and each key or value calls separate() first, so calls must
 * follow JSON order.
 */
#include "util/Json.h"

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/FileSystem.h"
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
    // Strips the leading "* " marker, so the message begins at "Line".
    if (first.rfind("* ", 0) == 0) first.erase(0, 2);
    return base::Status::failure(first.empty() ? "not readable" : first);
}

base::Result<std::optional<std::string>> readJsonFileText(const std::string& path, bool required) {
    base::Result<std::string> text = platform::readWholeFile(path, kMaxJsonFileBytes);
    if (!text.ok()) {
        // Only a missing file that is not required becomes success with no text; every other
        // failure, a missing required file included, is reported with the path in front.
        if (text.status().systemError() == ENOENT && !required) return std::optional<std::string>();
        return base::Status::failure(path + ": " + text.status().text());
    }
    return std::optional<std::string>(std::move(text.value()));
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
            // A zero length writes one replacement and skips only this byte, so the next byte is
            // examined afresh.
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

// A value right after a key gets no comma. empty_ holds one flag per open container: the first
// item clears it, and each later item is preceded by a comma. A pending line break goes after that
// comma.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
    }
    if (lineBreak_) out_ += '\n';
    lineBreak_ = false;
}

JsonWriter& JsonWriter::open(char bracket) {
    separate();
    out_ += bracket;
    empty_.push_back(true);
    return *this;
}

// No separate() here, so a closing bracket never takes a comma; it pops the flag open() pushed.
JsonWriter& JsonWriter::close(char bracket) {
    out_ += bracket;
    empty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    appendJsonString(out_, name, style_);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    appendJsonString(out_, text, style_);
    return *this;
}

JsonWriter& JsonWriter::fixed(double value, int decimals) {
    char buffer[64];
    // For example, 2.5 with 2 decimals gives "2.50".
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return raw(buffer);
}

JsonWriter& JsonWriter::number(double value) {
    char buffer[40];
    // Ten significant digits, so 1.0/3 gives 0.3333333333 and 1e20 gives 1e+20.
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return raw(buffer);
}

JsonWriter& JsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
}

// Only sets a flag; the newline is written by the next separate(), after any comma.
JsonWriter& JsonWriter::lineBreak() {
    lineBreak_ = true;
    return *this;
}

}  // namespace util
