#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The length of UTF-8 text in UTF-16 code units: what the Windows path buffers of 260 characters were
// measured in, so that path limits stay the same here.
std::size_t wideLength(const std::string& utf8);

}  // namespace platform
