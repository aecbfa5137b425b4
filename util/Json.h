#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace util
