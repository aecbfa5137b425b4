#pragma once

#include <string>
#include <string_view>

namespace status {

// Names from the network are bytes, not always UTF-8. Appends text to out with every byte that is not
// part of a well-formed UTF-8 sequence replaced by U+FFFD, as the window shows it.
void appendValidUtf8(std::string& out, std::string_view text);

// The length of the well-formed UTF-8 sequence starting at text[at], or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace status
