#pragma once

#include <string>
#include <string_view>

namespace util {

// What a Windows text-mode write stores: every line feed becomes carriage return and line feed.
std::string toTextMode(std::string_view text);

}  // namespace util
