#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Names from the network and from the database are bytes, not always UTF-8. Every output that shows them
// repairs them the same way: each byte that is not part of a well-formed sequence becomes U+FFFD.

// The length of the well-formed UTF-8 sequence starting at text[at], or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);
// The code point of the well-formed sequence of length bytes at text[at], length as utf8SequenceLength gave it.
std::uint32_t utf8CodePoint(std::string_view text, std::size_t at, std::size_t length);
// Appends text to out with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view text);
// text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace util
