#pragma once

#include <string>
#include <string_view>

namespace status {

// Appends text as a JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD;
// control characters, and < > & (so that the text is inert even inside HTML), are written as \u escapes.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace status
