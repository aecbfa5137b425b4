#pragma once

#include <string>
#include <string_view>

namespace util {

// text with the five characters that could end an element or an attribute value (& < > " ') written as
// entities, for any text in an HTML page or attribute: names that came over the network included.
std::string escapedHtml(std::string_view text);

}  // namespace util
