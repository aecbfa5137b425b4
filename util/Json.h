#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/Status.h"

namespace Json {
class Value;
}

namespace util {

// The largest JSON file the programs read (the options, seat and groups files hold a few lines); a larger
// one is refused unread.
constexpr std::size_t kMaxJsonFileBytes = std::size_t{1} << 20;
// How deep a JSON document may nest: ours need three levels. A deeper one is refused before the reader's
// recursion can use up the stack.
constexpr int kMaxJsonDepth = 100;

// Reads text as one JSON document into root with JsonCpp's reader, comments allowed (and dropped), nested
// at most kMaxJsonDepth deep; with rejectDuplicateKeys a key named twice in an object is an error. The
// failure says where the reader's first error is, "Line 3, Column 5", or "nested too deeply"; the reader
// never throws out of here.
base::Status parseJson(std::string_view text, Json::Value& root, bool rejectDuplicateKeys = false);

// The text of the small JSON file at path (at most kMaxJsonFileBytes): nothing when there is none and it is
// not required (the user did not name it). The failure's text names the file and the problem,
// "<path>: <problem>".
base::Result<std::optional<std::string>> readJsonFileText(const std::string& path, bool required);

// How appendJsonString writes characters that JSON allows either way.
enum class JsonStyle {
    // Control characters as \n, \r, \t or \u00XX; everything else as it is. For JSON read by programs.
    Plain,
    // Every control character, DEL and < > & as \u00XX, so that the literal is inert even inside an HTML
    // page. For what the status listener serves to browsers.
    InertInHtml,
};

// Appends text as a JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text, JsonStyle style);

// Writes one JSON document value by value: it places the colons and commas and escapes every string (keys
// too) in its style, so callers only say what comes next. Nothing checks that a key stands before each
// member's value; the callers' tests read what it wrote.
//
//   JsonWriter json(JsonStyle::Plain);
//   json.beginObject().key("name").string(name).key("uses").integer(3).endObject();
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style) : style_(style) {}

    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    // The name of the open object's next member.
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    template <typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>) JsonWriter& integer(Integer value) {
        return raw(std::to_string(value));
    }
    // value with the given digits after the point: fixed(0.5, 2) is 0.50.
    JsonWriter& fixed(double value, int decimals);
    // value in at most ten significant digits, without trailing zeros: 12.5, 1e-05.
    JsonWriter& number(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // A value written already, such as a figure formatted by its own rounding rule.
    JsonWriter& raw(std::string_view json);
    // The next member or element begins a new line, to keep long documents readable.
    JsonWriter& lineBreak();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    // Before a key, or a value that has none: the comma after the one before, and a line break asked for.
    void separate();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);

    const JsonStyle style_;
    std::string out_;
    std::vector<bool> empty_;  // per open object or array: nothing in it yet
    bool afterKey_ = false;
    bool lineBreak_ = false;
};

}  // namespace util
