#pragma once

#include <string>
#include <string_view>

namespace util {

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
